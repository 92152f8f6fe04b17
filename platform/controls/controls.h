/*
 * The built-in controls: list box, static text, buttons, entry field, menu.
 * Each is one window procedure in a file of its own; the window core calls
 * RegisterAll once, when the first thread joins the window system.
 */
#pragma once

namespace qelm::controls {

void RegisterAll() noexcept;

} // namespace qelm::controls
