// macOS's fatal alert and launch agent. Built on every system, so their tests run anywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

std::string alertScript(const std::string& message);

inline constexpr std::string_view agentLabel = "net.velmora.app";
// The 20-line property list that runs `exe` with "--daemon" and "--background" at login.
std::string launchAgentPlist(const std::string& exe);
std::string xmlEscape(std::string_view s);

namespace darwin {
void showError(const std::string& message);
// $HOME/Library/LaunchAgents/net.velmora.app.plist; an error when HOME is unknown, so nothing lands in the
// current folder.
Result<std::string> launchAgentPath();
// Writes (on) or removes (off) the agent file. Only a copy inside an application bundle writes it, naming `exe`;
// removal happens in either case. The one-argument form uses currentExe().
Error setStartAtLogin(bool on);
Error setStartAtLogin(bool on, const std::string& exe);
}  // namespace darwin
