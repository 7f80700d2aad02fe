// The one place that picks the desktop backend: macOS's tools on macOS, the Linux desktop's everywhere else. Both
// backends are built on every system so their tests run anywhere.
#include "install_darwin.hpp"
#include "install_linux.hpp"
#include "output.hpp"
#include "platform.hpp"

#ifdef __APPLE__
Desktop activeDesktop = Desktop::darwin;
#else
Desktop activeDesktop = Desktop::xdg;
#endif

namespace {
bool mac() { return activeDesktop == Desktop::darwin; }
}  // namespace

Error sendKeys(const std::string& text, bool paste, const std::string& after, const ToolLimits& limits) {
    return mac() ? darwin::sendKeys(text, paste, after, limits) : xdg::sendKeys(text, paste, after, limits);
}

Error setClipboard(const std::string& text, const ToolLimits& limits) {
    return mac() ? darwin::setClipboard(text, limits) : xdg::setClipboard(text, limits);
}

std::vector<std::string> setupNotes() { return mac() ? darwin::setupNotes() : xdg::setupNotes(); }

void showError(const std::string& message) { mac() ? darwin::showError(message) : xdg::showError(message); }

Error setStartAtLogin(bool on) { return mac() ? darwin::setStartAtLogin(on) : xdg::setStartAtLogin(on); }

Result<std::string> loginItemPath() { return mac() ? darwin::launchAgentPath() : xdg::autostartPath(); }

std::string uninstallDoneText(const std::string& exe) {
    // The program file itself stays: on macOS it is the bundle in Applications, on Linux wherever it was installed,
    // or in the package that installed it.
    if (mac()) return "Removed the login item and settings. Drag Korvane from Applications to the Trash to finish.\n";
    if (xdg::fromPackage(exe)) return "Removed the login item and settings. Run sudo apt remove korvane to finish.\n";
    const std::string program = exe.empty() ? "the korvane program" : exe;
    return "Removed the login item and settings. Delete " + program + " to finish.\n";
}
