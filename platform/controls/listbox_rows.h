/*
 * The rows a list box shows and how one row is drawn: which items fill the
 * rows (all of them in order, or, with the owner's view proc, those it does
 * not hide), and one item's text on a row with tabs, an unscrolled prefix,
 * a colour and highlighted ranges.  listbox.cpp owns the state; this file
 * only reads the model and draws.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/controls/list_model.h"
#include "platform/window/paint.h"
#include "platform/winsys.h"

namespace qelm::controls {

constexpr int kTabWidth = 8;

// Asks the view proc about item index; false when it hides the item.  With
// no proc every item shows plain.
bool AskView(PFNLISTVIEW view, const ListModel& model, int index, LISTROW& row) noexcept;
bool AskView(PFNLISTVIEW view, unsigned long serial, std::string_view text, LISTROW& row) noexcept;

// The items to show on up to rows rows, top to bottom, into out: from item
// first on, or (from_end) the last ones, leaving out what the proc hides.
void CollectRows(PFNLISTVIEW view, const ListModel& model, int first, bool from_end, int rows,
                 std::vector<int>& out) noexcept;

// Draws text on row (a cell row inside the border), text columns hscroll ..
// hscroll + cols, a tab advancing to the next multiple of kTabWidth.
// Columns are cells (platform/term/text_reader.h): a wide character takes
// two, a combining mark and (with LISTROW_SGR) an SGR sequence none.
void DrawRow(win::Painter& p, int row, int hscroll, int cols, std::string_view text, const LISTROW& deco,
             win::Attr attr, win::Attr hilite) noexcept;

} // namespace qelm::controls
