/*
 * What the application's headless tests share: a private runtime and
 * working directory per test, message boxes answered at once and logged,
 * the real message area in the real main window, and a way to run a dialog
 * procedure under the real WinDlgBox with a script that works its controls.
 */
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/app.h"
#include "output/output.h"
#include "output/testing.h"
#include "platform/doscalls.h"
#include "platform/resource.h"
#include "platform/winsys.h"
#include "resources/resources.h"
#include "tests/common/fixture_util.h"

namespace app_test {

using qelm_test::ReadFile;
using qelm_test::WriteFile;
bool Exists(const std::string &path);

struct Box {
    HWND owner;
    std::string caption, text;
    USHORT style;
};

// True while a dialog is up: WinDismissDlg hides it at once, and WinDlgBox
// destroys it when its loop ends.
inline bool DialogOpen(HWND dlg) {
    return WinIsWindow(appState.hab, dlg) && WinIsWindowVisible(dlg);
}

// A dialog script runs once the dialog's WM_INITDLG is done, on the main
// thread inside the dialog's modal loop, with the dialog's handle.
using DialogScript = std::function<void(HWND)>;

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs template idTemplate with proc under WinDlgBox; script works the
    // controls and presses a button.  Fails the test if the dialog is still
    // open after the script.
    void RunDialog(PFNWP proc, USHORT idTemplate, DialogScript script);

    // The message area's lines, oldest first.
    std::vector<std::string> Items();
    // The message boxes shown so far.
    std::vector<Box> Boxes();
    // Dispatches queued messages until pred holds or 10 s pass.
    bool PumpUntil(const std::function<bool()> &pred);

    std::string dir_;   // the test's working directory
    std::string boxLog_;
    std::string cwd_;   // where the test started, restored at the end
};

} // namespace app_test
