/*
 * Builds an alert script and a launch agent's property list as plain text, then hands the first to
 * osascript and writes the second to the user's LaunchAgents folder. Text from outside is escaped
 * for the format it enters: appleString for the script, xmlEscape for the list. Turning the login
 * item on or off only changes the file; launchd reads it at the next login.
 */
#include "desktop/macos/install_darwin.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/folders.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "desktop/install.hpp"
#include "desktop/macos/output_darwin.hpp"

std::string alertScript(const std::string& message) {
    return "display alert \"Korvane\" message " + appleString(message) + " as critical";
}

// Waits for osascript and drops its result, so a caller never learns that the alert failed to
// show.
void darwin::showError(const std::string& message) {
    (void)runTool(toolPaths.osascript, {"-e", alertScript(message)});
}

// ---- Login item

namespace {

std::string sysError(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

Result<std::string> darwin::launchAgentPath() {
    auto home = homeDir();
    if (home.err) return {"", home.err};
    return {home.value + "/Library/LaunchAgents/" + std::string(agentLabel) + ".plist", {}};
}

// Only the path is escaped, since a folder name may hold an ampersand; the label is a constant
// without special characters. The Aqua session type keeps launchd from starting the program
// outside a graphical login.
std::string launchAgentPlist(const std::string& exe) {
    std::string label(agentLabel);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>" + label + "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" + xmlEscape(exe) + "</string>\n"
           "\t\t<string>--daemon</string>\n"
           "\t\t<string>--background</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "\t<key>LimitLoadToSessionType</key>\n"
           "\t<string>Aqua</string>\n"
           "\t<key>ProcessType</key>\n"
           "\t<string>Interactive</string>\n"
           "</dict>\n"
           "</plist>\n";
}

// Works byte by byte, which leaves UTF-8 intact because these three characters never occur inside
// a longer sequence: "R&D" becomes "R&amp;D". Quotes stay as they are, so the result suits element
// text, not attribute values.
std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

Error darwin::setStartAtLogin(bool on) { return setStartAtLogin(on, currentExe()); }

Error darwin::setStartAtLogin(bool on, const std::string& exe) {
    // Outside a bundle, turning on reports success and leaves an agent file that already exists
    // untouched.
    if (on && !inBundlePath(exe)) return {};
    auto path = launchAgentPath();
    if (path.err) return path.err;
    if (!on) {
        // A file that is already gone counts as removed, so turning off twice succeeds.
        if (::unlink(path.value.c_str()) != 0 && errno != ENOENT) return Error(sysError("remove", path.value, errno));
        return {};
    }
    std::string text = launchAgentPlist(exe);
    // launchAgentPath always puts slashes in the path, so rfind finds one and the folder is
    // everything before the file name.
    std::string folder = path.value.substr(0, path.value.rfind('/'));
    if (Error e = makeFolders(folder, 0755)) return e;
    return writeWhole(path.value, text, 0644);
}
