// The executable's own path, the bundle test, detaching, the alert, the login item and uninstalling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "error.hpp"

std::string currentExe();
bool inBundle();
bool inBundlePath(std::string_view exe);

// Starts a detached copy with "--daemon" when running from an application bundle; true when one was started.
bool detach(bool background, bool daemon, const std::string& server);
// The detached copy's arguments: "--daemon", then "--background" when set, then "--server" and its value only when
// it differs from the default relay origin as written.
std::vector<std::string> detachArgs(bool background, const std::string& server);

// Shows the critical alert and waits until it is dismissed; failures are ignored. The desktop's own: macOS's alert
// on macOS, a dialog tool on Linux.
void showError(const std::string& message);
// Writes (on) or removes (off) the desktop's login item for this executable (see darwin:: and xdg::).
Error setStartAtLogin(bool on);
// The desktop's login item file; an error when HOME is unknown.
Result<std::string> loginItemPath();
// What --uninstall prints once it is done: what is gone and what is left for the user to do on this desktop
// (`exe` is the program file left behind).
std::string uninstallDoneText(const std::string& exe);

std::string alertScript(const std::string& message);

inline constexpr std::string_view agentLabel = "net.velmora.app";
// The 20-line property list that runs `exe` with "--daemon" and "--background" at login.
std::string launchAgentPlist(const std::string& exe);
std::string xmlEscape(std::string_view s);

// macOS's alert and launch agent. Built on every system, so their tests run anywhere.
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

// Rewrites a file in place (created with `mode`), for the login items.
Error writeWhole(const std::string& path, const std::string& text, unsigned mode);

// Removes the login item (its error ignored) and the whole settings folder `dir` (missing is success).
Error uninstallFiles(const std::string& dir);
// --uninstall: quits a running copy first, then uninstallFiles, then prints the closing message on stdout.
Error uninstall(const std::string& dir);
