// Installing on any desktop: the executable's own path, detaching from a bundle, the fatal alert, the login item and
// uninstalling. The desktop's own parts live in macos/install_darwin and linux/install_linux; desktop.cpp picks one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

class App;

// The running program's resolved path; "" when it can't be read.
std::string currentExe();
// Whether the program runs from inside a macOS application bundle.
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
// Whether this copy can start at sign-in: on macOS from inside a bundle, on Linux as the installed program. A copy
// run from its build folder writes no login item, whatever the setting says.
bool canStartAtLogin();
// Brings the login item in line with the App's setting; a failure is logged.
void applyStartAtLogin(App& app);
// The desktop's login item file; an error when HOME is unknown.
Result<std::string> loginItemPath();
// What --uninstall prints once it is done: what is gone and what is left for the user to do on this desktop
// (`exe` is the program file left behind).
std::string uninstallDoneText(const std::string& exe);

// Rewrites a file in place (created with `mode`), for the login items.
Error writeWhole(const std::string& path, const std::string& text, unsigned mode);

// Removes the login item (its error ignored) and the whole settings folder `dir` (missing is success). The startup's
// uninstall quits a running copy first.
Error uninstallFiles(const std::string& dir);
