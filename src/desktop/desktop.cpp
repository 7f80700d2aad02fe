// The one place that picks the desktop backend: macOS's tools on macOS, the Linux desktop's everywhere else. macOS's
// backend is built on every system so its tests run anywhere; linux/ is built only where its libraries are.
#include "base/platform.hpp"
#include "desktop/install.hpp"
#include "desktop/linux/install_linux.hpp"
#include "desktop/linux/output_linux.hpp"
#include "desktop/macos/install_darwin.hpp"
#include "desktop/macos/output_darwin.hpp"

#ifdef __APPLE__
constexpr bool linuxBuilt = false;
#else
constexpr bool linuxBuilt = true;
#endif

namespace {
bool mac() { return !linuxBuilt || activeDesktop == Desktop::darwin; }
}  // namespace

// Each call names the Linux backend only inside `if constexpr`, so a macOS build needs none of linux/.
Error sendKeys(const std::string& text, bool paste, AfterKey after, const ToolLimits& limits) {
    if constexpr (linuxBuilt)
        if (!mac()) return xdg::sendKeys(text, paste, after, limits);
    return darwin::sendKeys(text, paste, after, limits);
}

Error setClipboard(const std::string& text, const ToolLimits& limits) {
    if constexpr (linuxBuilt)
        if (!mac()) return xdg::setClipboard(text, limits);
    return darwin::setClipboard(text, limits);
}

std::vector<std::string> setupNotes() {
    if constexpr (linuxBuilt)
        if (!mac()) return xdg::setupNotes();
    return darwin::setupNotes();
}

void prepareKeys() {
    if constexpr (linuxBuilt)
        if (!mac()) xdg::prepareKeys();
    // macOS asks for the accessibility permission when the first keystroke is sent; nothing to start earlier.
}

void showError(const std::string& message) {
    if constexpr (linuxBuilt)
        if (!mac()) return xdg::showError(message);
    darwin::showError(message);
}

Error setStartAtLogin(bool on) {
    if constexpr (linuxBuilt)
        if (!mac()) return xdg::setStartAtLogin(on);
    return darwin::setStartAtLogin(on);
}

bool canStartAtLogin() {
    if constexpr (linuxBuilt)
        if (!mac()) return currentExe() == xdg::installedExe();
    return inBundle();
}

Result<std::string> loginItemPath() {
    if constexpr (linuxBuilt)
        if (!mac()) return xdg::autostartPath();
    return darwin::launchAgentPath();
}

std::string uninstallDoneText(const std::string& exe) {
    // The program file itself stays: on macOS it is the bundle in Applications, on Linux wherever it was installed,
    // or in the package that installed it.
    if (mac()) return "Removed the login item and settings. Drag Korvane from Applications to the Trash to finish.\n";
    if constexpr (linuxBuilt)
        if (xdg::fromPackage(exe)) return "Removed the login item and settings. Run sudo apt remove korvane to finish.\n";
    const std::string program = exe.empty() ? "the korvane program" : exe;
    return "Removed the login item and settings. Delete " + program + " to finish.\n";
}
