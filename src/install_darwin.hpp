// The executable's own path, the bundle test, detaching, the alert, the login item and uninstalling.
#pragma once

#include <string>
#include <string_view>

#include "app.hpp"
#include "error.hpp"

std::string currentExe();
bool inBundle();
bool inBundlePath(std::string_view exe);

// Starts a detached copy with "--daemon" when running from an application bundle; true when one was started.
bool detach(bool background, bool daemon, const std::string& server);
std::vector<std::string> detachArgs(bool background, const std::string& server);

// Shows the critical alert and waits until it is dismissed; failures are ignored.
void showError(const std::string& message);
std::string alertScript(const std::string& message);

inline constexpr std::string_view agentLabel = "net.velmora.app";
Result<std::string> launchAgentPath();
std::string launchAgentPlist(const std::string& exe);
std::string xmlEscape(std::string_view s);
Error setStartAtLogin(bool on);

Error uninstallFiles(const std::string& dir);
Error uninstall(const std::string& dir);
