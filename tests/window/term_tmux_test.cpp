// The terminal display in a real terminal: the demo helper runs in a private
// tmux server; capture-pane reads the screen, send-keys types, and the
// pane's flags tell whether the terminal was given back.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/term/cp437.h"
#include "tests/window/tmux_run.h"

extern char** environ;

using namespace qelm::term;

namespace {

std::string Utf8(char32_t cp)
{
    char b[4];
    return std::string(b, static_cast<size_t>(EncodeUtf8(cp, b)));
}

std::string Glyphs(const char* bytes, size_t len)
{
    std::string s;
    for (size_t i = 0; i < len; ++i)
        s += Utf8(Cp437Glyph(static_cast<uint8_t>(bytes[i])));
    return s;
}

std::string RStrip(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

bool HaveTmux()
{
    for (const char* dir : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
        if (access(dir, X_OK) == 0)
            return true;
    return false;
}

// One private tmux server (its own socket directory) with one session.
class Tmux {
public:
    // expect_crash: the helper is meant to die of a signal, so a sanitizer's
    // report of that crash goes to this server's own directory, not to the
    // folder the test run watches for reports.
    explicit Tmux(const std::string& pane_command, bool expect_crash = false)
    {
        char tmpl[] = "/tmp/qelm-term-tmux-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            // Not the caller's tmux, not the tests' headless mode.
            if (v.rfind("TMUX=", 0) == 0 || v.rfind("TMUX_TMPDIR=", 0) == 0 || v.rfind("LANG=", 0) == 0 ||
                v.rfind("QELM_RUNTIME_DIR=", 0) == 0)
                continue;
            if (expect_crash && (v.rfind("ASAN_OPTIONS=", 0) == 0 || v.rfind("TSAN_OPTIONS=", 0) == 0 ||
                                 v.rfind("UBSAN_OPTIONS=", 0) == 0))
                continue;
            env_.push_back(v);
        }
        env_.push_back("TMUX_TMPDIR=" + dir_);
        env_.push_back("LANG=C.UTF-8");
        env_.push_back("QELM_RUNTIME_DIR=" + dir_);
        if (expect_crash)
            for (const char* tool : {"ASAN", "TSAN", "UBSAN"})
                env_.push_back(std::string(tool) + "_OPTIONS=log_path=" + dir_ + "/sanitizer");
        started_ = Run({"new-session", "-d", "-x", "100", "-y", "30", "-s", "t", pane_command}) == 0;
    }
    ~Tmux()
    {
        Run({"kill-server"});
        std::string rm = "rm -rf '" + dir_ + "'";
        int r = system(rm.c_str());
        (void)r;
    }
    bool started() const { return started_; }

    int Run(std::vector<std::string> args, std::string* out = nullptr)
    {
        return qelm::test::TmuxRun("qelm", env_, std::move(args), out);
    }

    std::vector<std::string> Screen()
    {
        std::string text;
        Run({"capture-pane", "-p", "-t", "t"}, &text);
        std::vector<std::string> lines = qelm::test::TmuxLines(text);
        for (std::string& l : lines)
            l = RStrip(l);
        return lines;
    }
    std::string ScreenText()
    {
        std::string all;
        for (auto& l : Screen())
            all += l + "\n";
        return all;
    }
    std::string Format(const std::string& fmt)
    {
        std::string text;
        Run({"display-message", "-p", "-t", "t", fmt}, &text);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void Keys(std::vector<std::string> keys)
    {
        keys.insert(keys.begin(), {"send-keys", "-t", "t"});
        Run(keys);
    }

    // Polls the screen until pred holds, or until a bound only a fault reaches.
    bool WaitFor(const std::function<bool(const std::string&)>& pred)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(ScreenText()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }
    bool WaitForText(const std::string& s)
    {
        return WaitFor([&](const std::string& t) { return t.find(s) != std::string::npos; });
    }

private:
    std::string dir_;
    std::vector<std::string> env_;
    bool started_ = false;
};

const std::string kHelper = std::string(QELM_HELPER_DIR) + "/term_demo_helper";

// The pane prints a marker, runs the helper and then shows how it ended and
// the terminal mode the shell got back.
std::string PaneCommand(const std::string& env = "")
{
    return "printf 'BEFORE-MARKER\\n'; " + env + " '" + kHelper +
           "'; echo \"EXITED rc=$?\"; stty -a; exec sleep 600";
}

class TmuxTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTmux())
            GTEST_SKIP() << "tmux is not installed";
    }
};

int HelperPid(const std::string& screen)
{
    std::smatch m;
    static const std::regex pid("PID ([0-9]+)");
    return std::regex_search(screen, m, pid) ? std::stoi(m[1]) : -1;
}

} // namespace

// Runs with no locale in the environment: the glyphs must still arrive.
TEST_F(TmuxTerminal, EveryGlyphDrawnAndNoSequenceObeyed)
{
    Tmux tmux(PaneCommand("env -u LANG -u LC_ALL -u LC_CTYPE"));
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.WaitForText("READY")) << tmux.ScreenText();
    auto screen = tmux.Screen();
    ASSERT_GE(screen.size(), 30u);
    EXPECT_EQ(screen[0], "GLYPHS") << "the screen scrolled";
    for (int row = 0; row < 8; ++row) {
        std::string want;
        for (int b = row * 32; b < row * 32 + 32; ++b)
            want += Utf8(Cp437Glyph(static_cast<uint8_t>(b)));
        EXPECT_EQ(screen[1 + row], RStrip(want)) << "bytes from 0x" << std::hex << row * 32;
    }
    const char hostile[] = "\x1b]2;evil\x07\x1b[2J\x1b[H\x9b" "31m\x07\x08\x0d\x0a|end";
    EXPECT_EQ(screen[10], Glyphs(hostile, sizeof hostile - 1));
    // Control code points put straight into cells are drawn as pictures too.
    EXPECT_EQ(screen[11], "\u2190[2J\u2022\u00A2\u00E0");
    EXPECT_EQ(screen[29], std::string(99, ' ') + "#") << "bottom-right cell";

    // Colours in the old palette's order: yellow on red, bright white on blue.
    std::string coloured;
    tmux.Run({"capture-pane", "-e", "-p", "-t", "t", "-S", "10", "-E", "11"}, &coloured);
    auto sgr = [](int n) { return std::regex("\x1b\\[([0-9]+;)*" + std::to_string(n) + "(;[0-9]+)*m"); };
    std::string row10 = coloured.substr(0, coloured.find('\n'));
    std::string row11 = coloured.substr(coloured.find('\n') + 1);
    EXPECT_TRUE(std::regex_search(row10, sgr(93)) && std::regex_search(row10, sgr(41))) << row10;
    EXPECT_TRUE(std::regex_search(row11, sgr(97)) && std::regex_search(row11, sgr(44))) << row11;

    const char title[] = "Qelm demo \x1b]2;evil\x07\x1b[2J";
    EXPECT_EQ(tmux.Format("#{pane_title}"), Glyphs(title, sizeof title - 1));
    EXPECT_EQ(tmux.Format("#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag}"), "1 1 1");
}

TEST_F(TmuxTerminal, KeysMouseAndResizeArriveDecoded)
{
    Tmux tmux(PaneCommand());
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.WaitForText("READY")) << tmux.ScreenText();
    struct Case {
        std::vector<std::string> keys; // send-keys arguments
        const char* want;
    } cases[] = {
        {{"F10"}, "fs=0002 ch=00 vk=29"},
        {{"C-c"}, "fs=0011 ch=63 vk=00"}, // a key, not SIGINT
        {{"Up"}, "fs=0002 ch=00 vk=16"},
        {{"Left"}, "fs=0002 ch=00 vk=15"},
        {{"BTab"}, "fs=000a ch=00 vk=07"},
        {{"M-x"}, "fs=0021 ch=78 vk=00"},
        {{"Escape"}, "fs=0002 ch=00 vk=0f"},
        {{"Enter"}, "fs=0003 ch=0d vk=08"},
        {{"Space"}, "fs=0003 ch=20 vk=10"},
        {{"F1"}, "fs=0002 ch=00 vk=20"},
        {{"F12"}, "fs=0002 ch=00 vk=2b"},
        {{"PageDown"}, "fs=0002 ch=00 vk=12"},
        {{"DC"}, "fs=0002 ch=00 vk=1b"},
        {{"C-Right"}, "fs=0012 ch=00 vk=17"},
        {{"-l", "\xc3\xa9"}, "fs=0001 ch=82 vk=00"}, // é typed in UTF-8
        {{"C-a"}, "fs=0011 ch=61 vk=00"},
    };
    int seq = 0;
    for (const Case& c : cases) {
        tmux.Keys(c.keys);
        std::string want = "KEY " + std::to_string(++seq) + " " + c.want;
        EXPECT_TRUE(tmux.WaitForText(want)) << c.keys[0] << ": " << tmux.ScreenText();
    }
    // A mouse report as the terminal sends it (SGR), through the real tty.
    tmux.Keys({"-H", "1b", "5b", "3c", "32", "3b", "31", "30", "3b", "34", "4d"}); // ESC[<2;10;4M
    EXPECT_TRUE(tmux.WaitForText("MOUSE " + std::to_string(++seq) + " action=0 button=2 at 9,3"))
        << tmux.ScreenText();

    tmux.Run({"resize-window", "-t", "t", "-x", "120", "-y", "35"});
    EXPECT_TRUE(tmux.WaitForText("SIZE 120x35")) << tmux.ScreenText();
    auto screen = tmux.Screen();
    ASSERT_GE(screen.size(), 35u);
    EXPECT_EQ(screen[34], std::string(119, ' ') + "#") << "redrawn for the new size";
    EXPECT_EQ(screen[0], "GLYPHS");
}

// However the helper ends, the shell gets its screen and its terminal mode
// back: normal screen, cursor on, no mouse reports, canonical mode with echo.
TEST_F(TmuxTerminal, TerminalRestoredOnEveryWayOut)
{
    struct Case {
        const char* name;
        int signo;       // sent to the helper, or 0
        const char* key; // typed, or nullptr
        const char* rc;  // the regex for the exit status
        bool crash;      // dies of a signal on purpose
    } cases[] = {
        {"SIGTERM, close()", SIGTERM, nullptr, "0", false},
        {"exit() without close", 0, "q", "0", false},
        {"DosExit", 0, "D", "7", false},
        {"DosExit on another thread while painting", 0, "X", "9", false},
        {"segmentation fault", 0, "S", "[1-9][0-9]*", true},
        {"SIGABRT sent", SIGABRT, nullptr, "134", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tmux tmux(PaneCommand(), c.crash);
        ASSERT_TRUE(tmux.started());
        ASSERT_TRUE(tmux.WaitForText("READY")) << tmux.ScreenText();
        if (c.signo) {
            int pid = HelperPid(tmux.ScreenText());
            ASSERT_GT(pid, 0);
            kill(pid, c.signo);
        } else {
            tmux.Keys({"-l", c.key});
        }
        ASSERT_TRUE(tmux.WaitForText("EXITED")) << tmux.ScreenText();
        ASSERT_TRUE(tmux.WaitForText("-extproc")) << "stty finished"; // last word of stty -a
        std::string text = tmux.ScreenText();
        EXPECT_TRUE(std::regex_search(text, std::regex("EXITED rc=" + std::string(c.rc) + "\n"))) << text;
        EXPECT_NE(text.find("BEFORE-MARKER"), std::string::npos) << "the shell's screen is back";
        EXPECT_EQ(text.find("GLYPHS"), std::string::npos) << text;
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\\s)icanon(\\s|$)"))) << text;
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\\s)echo(\\s|$)"))) << text;
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\\s)isig(\\s|$)"))) << text;
        EXPECT_EQ(tmux.Format("#{alternate_on} #{mouse_any_flag} #{cursor_flag}"), "0 0 1");
    }
}
