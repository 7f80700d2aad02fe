// Linux desktops: X11 through XTEST (x11_keyboard) and Korvane's clipboard keeper (x11_clipboard), Wayland through
// the compositor's virtual keyboard (wayland_keyboard) or the desktop portal, and the keeper (wayland_clipboard) or
// wl-copy. A missing session or tool is refused with a sentence that says what to set or install.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "desktop/output.hpp"

namespace xdg {
inline const Error errNoSession{
    "Korvane isn't running inside this computer's desktop: start it from the desktop you work in"};
// How long a paste waits for the focused application to fetch the code before it fails, the after-key unpressed.
// Tests shorten it.
inline std::chrono::milliseconds pasteFetchLimit{5000};

// Presses Control+V when `paste` is set (after `text`, before `after`); when Korvane's keeper holds the clipboard,
// returns only once the application has fetched the code, and presses `after` only then.
Error sendKeys(const std::string& text, bool paste, AfterKey after, const ToolLimits& limits = {});
Error setClipboard(const std::string& text, const ToolLimits& limits = {});
std::vector<std::string> setupNotes();
void prepareKeys();
}  // namespace xdg
