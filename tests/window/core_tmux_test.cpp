/*
 * End to end in a real terminal: the demo program (core_demo_helper) runs
 * in a private tmux server; send-keys types and clicks, capture-pane reads
 * what the window system drew.  Skipped where tmux is not installed.
 */
#include <unistd.h>

#include "tests/window/core_fixture.h"
#include "tests/window/tmux_run.h"

extern char** environ;

namespace qelm::test {
namespace {

class Tmux {
public:
    explicit Tmux(const std::string& args = "") {
        char tmpl[] = "/tmp/qelm-wc-tmux-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("TMUX", 0) == 0 || v.rfind("LANG=", 0) == 0 || v.rfind("QELM_", 0) == 0) continue;
            env_.push_back(v);
        }
        env_.push_back("TMUX_TMPDIR=" + dir_);
        env_.push_back("LANG=C.UTF-8");
        env_.push_back("QELM_RUNTIME_DIR=" + dir_);
        std::string cmd = "'" + std::string(QELM_HELPER_DIR) + "/core_demo_helper' " + args + "; echo \"EXITED rc=$?\"; exec sleep 600";
        started_ = Run({"new-session", "-d", "-x", "100", "-y", "30", "-s", "t", cmd}) == 0;
    }
    ~Tmux() {
        Run({"kill-server"});
        std::string rm = "rm -rf '" + dir_ + "'";
        if (system(rm.c_str()) != 0) {
        }
    }
    bool started() const { return started_; }

    int Run(std::vector<std::string> args, std::string* out = nullptr) {
        return TmuxRun("wc", env_, std::move(args), out);
    }
    std::vector<std::string> Screen() {
        std::string text;
        Run({"capture-pane", "-p", "-t", "t"}, &text);
        return TmuxLines(text);
    }
    std::string Text() {
        std::string all;
        for (auto& l : Screen()) all += l + "\n";
        return all;
    }
    void Keys(std::vector<std::string> keys) {
        keys.insert(keys.begin(), {"send-keys", "-t", "t"});
        Run(keys);
    }
    // An SGR mouse report for a cell (0-based), pressed or released.
    void Click(int col, int row) {
        for (char end : {'M', 'm'}) {
            std::string seq = "\x1b[<0;" + std::to_string(col + 1) + ";" + std::to_string(row + 1) + end;
            Keys({"-l", seq});
        }
    }
    bool WaitFor(const std::string& s) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (Text().find(s) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }
    // Row and column of the first occurrence of s, or {-1, -1}.
    std::pair<int, int> Find(const std::string& s) {
        auto lines = Screen();
        for (size_t r = 0; r < lines.size(); ++r) {
            size_t at = lines[r].find(s);
            if (at == std::string::npos) continue;
            // Columns count characters, not UTF-8 bytes.
            int col = 0;
            for (size_t i = 0; i < at; ++i)
                if (((unsigned char)lines[r][i] & 0xC0) != 0x80) ++col;
            return {(int)r, col};
        }
        return {-1, -1};
    }

private:
    std::string dir_;
    std::vector<std::string> env_;
    bool started_ = false;
};

TEST(CoreTmux, MenuDialogAndMouseInARealTerminal) {
    if (access("/usr/bin/tmux", X_OK) != 0 && access("/usr/local/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    Watchdog dog(90);
    Tmux tmux;
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.WaitFor("Window Demo")) << tmux.Text();
    ASSERT_TRUE(tmux.WaitFor("Options")) << tmux.Text();
    EXPECT_TRUE(tmux.WaitFor("Begin...")) << tmux.Text();

    // Keyboard: Alt+O opens the menu, G chooses Greet, the dialog takes a
    // name, Tab moves to the check box, Space checks it, Enter presses Ok.
    tmux.Keys({"M-o"});
    ASSERT_TRUE(tmux.WaitFor("Greet...")) << tmux.Text();
    tmux.Keys({"g"});
    ASSERT_TRUE(tmux.WaitFor("Name:")) << tmux.Text();
    tmux.Keys({"-l", "world"});
    tmux.Keys({"Tab", "Space", "Enter"});
    EXPECT_TRUE(tmux.WaitFor("HELLO, WORLD!")) << tmux.Text();

    // The accelerator opens it again; Esc cancels, and nothing is added.
    tmux.Keys({"C-g"});
    ASSERT_TRUE(tmux.WaitFor("Name:")) << tmux.Text();
    tmux.Keys({"Escape"});
    for (int i = 0; i < 2000 && tmux.Text().find("Name:") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(tmux.Text().find("Name:"), std::string::npos) << tmux.Text();

    // Mouse: a click on Options opens it, a click on Greet opens the
    // dialog, and a click on Cancel closes it.
    auto opt = tmux.Find("Options");
    ASSERT_GE(opt.first, 0);
    tmux.Click(opt.second + 1, opt.first);
    ASSERT_TRUE(tmux.WaitFor("Greet...")) << tmux.Text();
    auto greet = tmux.Find("Greet...");
    tmux.Click(greet.second + 1, greet.first);
    ASSERT_TRUE(tmux.WaitFor("Cancel")) << tmux.Text();
    auto cancel = tmux.Find("Cancel");
    tmux.Click(cancel.second + 1, cancel.first);
    for (int i = 0; i < 2000 && tmux.Text().find("Name:") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(tmux.Text().find("Name:"), std::string::npos) << tmux.Text();

    // F3 ends the program; the terminal is given back and the shell prints.
    tmux.Keys({"F3"});
    EXPECT_TRUE(tmux.WaitFor("EXITED rc=0")) << tmux.Text();
    EXPECT_TRUE(tmux.WaitFor("DEMO-EXIT")) << tmux.Text();
    EXPECT_EQ(tmux.Text().find("Window Demo"), std::string::npos) << "the window stayed on the screen";
}

// A thread other than the one that paints ends the process while frames
// are being written (a second copy of the logger does this from its
// listener): the process ends with the thread's code, never a crash, and the
// shell gets its screen back.  Repeated, since the timing decides.
TEST(CoreTmux, DosExitFromAnotherThreadWhilePainting) {
    if (access("/usr/bin/tmux", X_OK) != 0 && access("/usr/local/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is not installed";
    Watchdog dog(240);
    for (int run = 0; run < 12; ++run) {
        Tmux tmux("exit-from-thread");
        ASSERT_TRUE(tmux.started());
        ASSERT_TRUE(tmux.WaitFor("EXITED rc=")) << tmux.Text();
        std::string text = tmux.Text();
        EXPECT_NE(text.find("EXITED rc=9"), std::string::npos) << "run " << run << ":\n" << text;
        EXPECT_EQ(text.find("Window Demo"), std::string::npos) << "run " << run << ": the window stayed:\n" << text;
        if (HasFailure()) break;
    }
}

} // namespace
} // namespace qelm::test
