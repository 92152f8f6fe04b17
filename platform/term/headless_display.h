/*
 * The headless display (QELM_HEADLESS=1): no terminal, a size from
 * QELM_COLS and QELM_ROWS (80 x 25 by default), and input that tests inject
 * from any thread.  Signals arrive as on a terminal.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/term/display.h"

namespace qelm::term {

class HeadlessDisplay final : public Display {
public:
    HeadlessDisplay() noexcept;
    ~HeadlessDisplay() override { close(); }

    bool open() noexcept override;
    void close() noexcept override;
    TermSize size() const noexcept override;
    int input_fd() const noexcept override { return epoll_fd_; }
    void read_input(std::vector<InputEvent>& out) noexcept override;
    void present(CellBuffer& cells, int cursor_col, int cursor_row, bool cursor_visible) noexcept override;
    void set_title(const char* cp437) noexcept override;
    void set_clipboard(const char*) noexcept override {}
    void inject(const InputEvent& ev) noexcept override;

    // What a test may check: frames presented, the last title (code page 437
    // bytes as given) and the cursor of the last frame.
    uint64_t frames() const noexcept;
    std::vector<char> title() const;
    bool cursor_visible() const noexcept;

private:
    mutable std::mutex lock_;          // guards the fields below
    std::vector<InputEvent> queue_;    // injected, not yet read
    TermSize size_;
    uint64_t frames_ = 0;
    std::vector<char> title_;
    bool cursor_visible_ = false;

    int event_fd_ = -1;   // readable while queue_ may hold events
    int signal_fd_ = -1;  // the process's signal pipe
    int epoll_fd_ = -1;   // both of the above: the input_fd()
};

} // namespace qelm::term
