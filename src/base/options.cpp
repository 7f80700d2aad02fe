/*
 * Turns the arguments into a ParsedOptions without printing or exiting itself. parseOptions walks
 * them left to right, and the first help request or error ends the walk with an exit status and a
 * message. failure pairs the error with the usage text, while parseBool reads the value in forms
 * such as -daemon=false. exitStatus stays -1 when the program should go on.
 */
#include "base/options.hpp"

#include <optional>

#include "build_info.hpp"

namespace {

std::optional<bool> parseBool(const std::string& v) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f) return false;
    return std::nullopt;
}

ParsedOptions failure(const std::string& what) {
    ParsedOptions p;
    p.exitStatus = 2;
    p.message = what + "\n" + usage();
    return p;
}

}  // namespace

std::string usage() {
    std::string u = "Usage of korvane:\n";
    u += "  -background\n    \tstart without showing the window\n";
    u += "  -daemon\n    \tmacOS: run as the background process (the app bundle starts it)\n";
    u += "  -server URL\n    \trelay URL, for testing against wrangler dev (default \"" + std::string(defaultServer) + "\")\n";
    u += "  -uninstall\n    \tremove the app, its login item and its settings\n";
    return u;
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions p;
    p.opts.server = std::string(defaultServer);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // first non-option ("-" alone included)
        std::size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
        std::string name = a.substr(dashes);
        // Refuses a third dash and a missing name: "---daemon" leaves "-daemon" here, and "-=x"
        // leaves "=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + a);
        std::optional<std::string> value;
        // Cuts at the first equals sign, so later ones stay in the value: "server=a=b" gives the
        // name "server" and the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h" || name == "help") {
            p.exitStatus = 0;
            p.message = usage();
            return p;
        }
        if (name == "server") {
            if (!value) {
                if (i + 1 >= args.size()) return failure("flag needs an argument: -server");
                // The next argument is taken whatever it looks like, so "-server -daemon" sets the
                // server to "-daemon".
                value = args[++i];
            }
            p.opts.server = *value;
            continue;
        }
        bool* flag = name == "background" ? &p.opts.background
                     : name == "daemon"   ? &p.opts.daemon
                     : name == "uninstall" ? &p.opts.uninstall
                                           : nullptr;
        if (!flag) return failure("flag provided but not defined: -" + name);
        // A flag's value must be joined with "=": in "-daemon false" the flag becomes true and
        // "false" ends the options.
        if (value) {
            auto b = parseBool(*value);
            if (!b) return failure("invalid boolean value \"" + *value + "\" for -" + name);
            *flag = *b;
        } else {
            *flag = true;
        }
    }
    return p;
}
