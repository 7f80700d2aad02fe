// Placeholder until delivery lands.
#include "output.hpp"

// Typing and copying fail here with a fixed error whatever the arguments, so callers learn from
// the returned Error that nothing was sent.
const Error errNotAllowed{"macOS hasn't allowed typing yet: in System Settings > Privacy & Security > Accessibility, turn on Korvane"};
Error sendKeys(const std::string&, bool, const std::string&) { return Error("not built yet"); }
Error setClipboard(const std::string&) { return Error("not built yet"); }
std::string appleString(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::vector<std::string> setupNotes() { return {}; }
