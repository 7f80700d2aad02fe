// Linux desktops: the fatal alert through a dialog tool, and the XDG autostart entry as the login item.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace xdg {

// Shows the message with zenity, kdialog or xmessage, the first one present, and waits until it is dismissed.
// Nothing happens without a desktop session or a dialog tool; the log has the line anyway.
void showError(const std::string& message);

// ($XDG_CONFIG_HOME or $HOME/.config)/autostart/korvane.desktop; an error when neither is usable.
Result<std::string> autostartPath();
// The desktop entry that starts `exe` with "--daemon" and "--background"; an error for a path no entry can hold.
Result<std::string> autostartEntry(const std::string& exe);
// Where `cmake --install` puts the program: korvane in the configured install bindir. Only that copy is "installed".
std::string_view installedExe();
// True when `exe` belongs to the installed korvane Debian package, as dpkg-query answers: then the package manager,
// not the user, removes it.
bool fromPackage(const std::string& exe, const std::string& dpkgQuery = "/usr/bin/dpkg-query");

// Writes (on) or removes (off) the autostart entry. Only an installed copy writes it, naming `exe`; removal happens
// in either case. The one-argument form uses currentExe().
Error setStartAtLogin(bool on);
Error setStartAtLogin(bool on, const std::string& exe);

}  // namespace xdg
