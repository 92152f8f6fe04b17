# qelm_test_area(NAME LIBS...): one test program NAME_tests from the folder's
# *_test.cpp files, and one program per *_helper.cpp (a second process that a
# test starts; its path is passed to the tests as QELM_HELPER_DIR).
function(qelm_test_area name)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_helper.cpp)
  foreach(h ${helpers})
    get_filename_component(hn ${h} NAME_WE)
    add_executable(${hn} ${h})
    target_link_libraries(${hn} PRIVATE ${ARGN})
  endforeach()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      QELM_HELPER_DIR="${CMAKE_CURRENT_BINARY_DIR}" QELM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QELM_HEADLESS=1;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
  endif()
endfunction()
