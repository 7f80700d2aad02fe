/*
 * Shows a fatal message in a dialog and keeps the desktop entry that starts the program at login.
 * setStartAtLogin ties the entry's parts together: autostartPath says where it lives,
 * autostartEntry builds its text, and either one's error ends the call before anything is written.
 * Dialog tools and dpkg-query run as child processes, and are tried only after a check that they
 * can be executed. No state is kept between calls.
 */
#include "desktop/linux/install_linux.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/folders.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "desktop/install.hpp"

#ifndef KORVANE_INSTALL_BINDIR
#define KORVANE_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace xdg {

namespace {

// A variable set to an empty string counts as unset.
bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool present(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// One Exec argument: quoted when it holds a reserved character, then escaped as a desktop entry string value.
std::string execArg(std::string_view arg) {
    // Any of these characters makes the whole argument need double quotes; a path without them
    // stays bare.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (arg.find_first_of(reserved) == std::string_view::npos) {
        quoted = arg;
    } else {
        quoted = "\"";
        for (char c : arg) {
            // Inside the quotes only these four need a backslash: /a$b becomes "/a\$b" here.
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string out;
    for (char c : quoted) {
        // Second layer, undone first by whoever reads the entry: each backslash is doubled, so
        // "/a\$b" is written "/a\\$b", and a backslash in the path ends up as four. A percent sign
        // would start a field code such as %f, so it is doubled too.
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

}  // namespace

void showError(const std::string& message) {
    // With neither display variable set no dialog could open. xmessage is an X11 program, so below
    // it asks for DISPLAY in particular.
    if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) return;
    if (present(toolPaths.zenity)) {
        (void)runTool(toolPaths.zenity, {"--error", "--no-markup", "--title=Korvane", "--text=" + message});
    } else if (present(toolPaths.kdialog)) {
        (void)runTool(toolPaths.kdialog, {"--title", "Korvane", "--error", message});
    } else if (present(toolPaths.xmessage) && envSet("DISPLAY")) {
        // From standard input, so a message that starts with "-" is not read as an option.
        RunOptions opts;
        opts.input = message;
        (void)runTool(toolPaths.xmessage, {"-center", "-title", "Korvane", "-file", "-"}, opts);
    }
}

Result<std::string> autostartPath() {
    auto base = userConfigDir();
    if (base.err) return {"", base.err};
    return {base.value + "/autostart/korvane.desktop", {}};
}

// Bytes are compared as unsigned, so those of a UTF-8 path (0x80 and up) aren't taken for control
// characters.
Result<std::string> autostartEntry(const std::string& exe) {
    // A line break or control character would end the Exec line early and add lines of its own.
    for (char c : exe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {"", Error("can't name " + exe + " in an autostart entry: it holds a control character")};
    return {"[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Korvane\n"
            "Comment=Types the barcodes your phone scans\n"
            "Exec=" + execArg(exe) + " --daemon --background\n"
            "Icon=korvane\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n",
            {}};
}

std::string_view installedExe() { return KORVANE_INSTALL_BINDIR "/korvane"; }

bool fromPackage(const std::string& exe, const std::string& dpkgQuery) {
    if (exe.empty() || !present(dpkgQuery)) return false;
    // "korvane: /usr/bin/korvane" when the package owns the file; an error status when no package does.
    auto r = runTool(dpkgQuery, {"--search", exe});
    // The whole output must match, so a file that another package owns, or several share, gives
    // false.
    return r.ok && r.output == "korvane: " + exe + "\n";
}

Error setStartAtLogin(bool on) { return setStartAtLogin(on, currentExe()); }

Error setStartAtLogin(bool on, const std::string& exe) {
    // Not an error: a copy run from elsewhere leaves any existing entry as it is.
    if (on && exe != installedExe()) return {};
    auto path = autostartPath();
    if (path.err) return path.err;
    if (!on) {
        // An entry that is already gone counts as removed, so switching off twice succeeds.
        if (::unlink(path.value.c_str()) != 0 && errno != ENOENT)
            return Error("remove " + path.value + ": " + std::strerror(errno));
        return {};
    }
    auto text = autostartEntry(exe);
    if (text.err) return text.err;
    // The autostart folder may not exist yet. The path always holds a slash, so rfind finds one.
    std::string folder = path.value.substr(0, path.value.rfind('/'));
    if (Error e = makeFolders(folder, 0755)) return e;
    return writeWhole(path.value, text.value, 0644);
}

}  // namespace xdg
