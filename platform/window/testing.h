/*
 * Hooks for headless tests (QELM_HEADLESS=1): input injected through the
 * real routing, the screen as text, painting on demand and the focus.  The
 * screen is what the last paint pass composed; a pass runs in the display
 * thread's message wait (WinGetMsg, modal loops) or in RunPendingPaint.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os2types.h"
#include "platform/term/cell_buffer.h"
#include "platform/term/display.h"

namespace qelm::win::testing {

// Routes an event as if the display had read it: keys go to the focus
// window's queue, mouse events to the window under the cell.  Any thread.
void InjectEvent(const term::InputEvent& ev) noexcept;
void InjectKey(uint16_t fs, uint16_t ch, uint16_t vk) noexcept;
void InjectChar(char c) noexcept;
// Enter, Esc, Tab and Space carry their character as a terminal sends them.
void InjectVirtualKey(uint16_t vk, uint16_t extra_fs = 0) noexcept;
void InjectMouse(term::InputEvent::Mouse action, int button, int col, int row) noexcept;
// Queues an event in the display itself, as if the terminal had sent it: a
// Resize (col, row: the new size) changes the headless display's size and
// reaches the windows in the display thread's next message wait.
void InjectDisplayEvent(const term::InputEvent& ev) noexcept;

// The screen after the last paint pass, one UTF-8 string per row.
std::vector<std::string> ScreenText();
std::string ScreenRow(int row);
term::Cell ScreenCell(int col, int row);

// Runs a paint pass now; false unless called on the display thread.
bool RunPendingPaint() noexcept;
// Paint passes run since the process started.
unsigned PaintPassCount() noexcept;

HWND FocusWindow() noexcept;

} // namespace qelm::win::testing
