#!/bin/sh
# Installs the client from a build tree into a fresh prefix and builds the C
# example against it three ways: with pkg-config (shared library), against
# the static archive, and through find_package(QelmClient) in CMake.
#   build_example.sh BUILD_DIR SOURCE_DIR OUT_DIR [SANITIZER_FLAGS]
set -eu
build=$1 src=$2 out=$3 flags=${4:-}
prefix=$out/prefix
cc=${CC:-cc}

cmake --install "$build" --prefix "$prefix" --component client >/dev/null
libdir=$(dirname "$(find "$prefix" -name qelmclient.pc)")/..
export PKG_CONFIG_PATH=$libdir/pkgconfig

# The shared library exports the client's calls and nothing of the kernel.
leaked=$(nm -D --defined-only "$libdir/libqelmclient.so" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v '^Client' || true)
if [ -n "$leaked" ]; then
  echo "libqelmclient.so exports more than the client: $leaked" >&2
  exit 1
fi

# shellcheck disable=SC2046
$cc -std=c99 -Wall -Wextra -Werror $flags -o "$out/example-shared" "$src/tests/client/example.c" \
  $(pkg-config --cflags --libs qelmclient) -Wl,-rpath,"$libdir"
$cc -std=c99 -Wall -Wextra -Werror $flags -o "$out/example-static" "$src/tests/client/example.c" \
  $(pkg-config --cflags qelmclient) "$libdir/libqelmclient.a" -lstdc++ -lpthread

mkdir -p "$out/cmake-project"
cat >"$out/cmake-project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(example C)
find_package(QelmClient 1 REQUIRED)
add_executable(example-cmake "$src/tests/client/example.c")
target_link_libraries(example-cmake PRIVATE Qelm::client)
CMAKE
cmake -S "$out/cmake-project" -B "$out/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$out/cmake-build" >/dev/null
cp "$out/cmake-build/example-cmake" "$out/example-cmake"
