// Linux desktops: X11 through XTEST (x11_keyboard) and xclip, Wayland through the compositor's virtual keyboard
// (wayland_keyboard) and wl-copy. A missing session or tool is refused with a sentence that says what to set or
// install.
#pragma once

#include <string>
#include <vector>

#include "desktop/output.hpp"

namespace xdg {
inline const Error errNoSession{
    "There's no desktop session to type into: start Korvane inside your desktop session (neither DISPLAY nor "
    "WAYLAND_DISPLAY is set)"};
Error sendKeys(const std::string& text, bool paste, const std::string& after, const ToolLimits& limits = {});
Error setClipboard(const std::string& text, const ToolLimits& limits = {});
std::vector<std::string> setupNotes();
void prepareKeys();
}  // namespace xdg
