// macOS's keystrokes through osascript and clipboard through pbcopy. Built on every system, so its tests run anywhere
// against fake tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/output.hpp"

// A text as an AppleScript string literal.
std::string appleString(std::string_view s);

namespace darwin {
Error sendKeys(const std::string& text, bool paste, AfterKey after, const ToolLimits& limits = {});
Error setClipboard(const std::string& text, const ToolLimits& limits = {});
std::vector<std::string> setupNotes();
}  // namespace darwin
