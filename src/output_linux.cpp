// Keystrokes and the clipboard on Linux desktops: XTEST and xclip in X11 sessions, wtype and wl-copy in Wayland
// sessions. Built on every system; only the tools behind `toolPaths` and the X11 libraries are Linux's own.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "output.hpp"
#include "platform.hpp"
#include "process.hpp"
#ifdef KORVANE_X11
#include "x11keys_linux.hpp"
#endif

namespace xdg {

namespace {

// How long xclip's copy of itself may take to claim the clipboard.
constexpr auto clipboardTakeover = std::chrono::milliseconds{2000};

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool present(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

enum class Session { none, x11, wayland };

Session session() {
    if (envSet("WAYLAND_DISPLAY")) return Session::wayland;
    if (envSet("DISPLAY")) return Session::x11;
    return Session::none;
}

struct Tool {
    const std::string& path;
    std::string_view name, package;
};

Tool typingTool() { return {toolPaths.wtype, "wtype", "wtype"}; }

Tool clipboardTool(Session s) {
    if (s == Session::wayland) return {toolPaths.wlCopy, "wl-copy", "wl-clipboard"};
    return {toolPaths.xclip, "xclip", "xclip"};
}

Error missing(const Tool& t) {
    return Error(std::string(t.name) + " isn't installed: install the " + std::string(t.package) + " package");
}

std::string trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string_view keyName(std::string_view after) {
    if (after == "enter") return "Return";
    if (after == "tab") return "Tab";
    return {};
}

}  // namespace

std::vector<ToolRun> keyRuns(const std::string& text, bool paste, const std::string& after) {
    std::vector<ToolRun> runs;
    // wtype types text from standard input ("-"), so a code that starts with "-" is never read as an option.
    if (paste) runs.push_back({{"-M", "ctrl", "v", "-m", "ctrl"}, ""});
    segments(text, [&](std::string_view run, std::string_view key) {
        if (!run.empty()) runs.push_back({{"-"}, std::string(run)});
        else runs.push_back({{"-k", std::string(keyName(key))}, ""});
    });
    if (auto key = keyName(after); !key.empty()) runs.push_back({{"-k", std::string(key)}, ""});
    return runs;
}

Error sendKeys(const std::string& text, bool paste, const std::string& after) {
    Session s = session();
    if (s == Session::x11) {
#ifdef KORVANE_X11
        return x11::typeKeys(std::getenv("DISPLAY"), text, paste, after);
#else
        return Error("Couldn't type: this build of Korvane can't type into X11 sessions");
#endif
    }
    auto runs = keyRuns(text, paste, after);
    if (runs.empty()) return {};
    if (s == Session::none) return errNoSession;
    Tool tool = typingTool();
    if (!present(tool.path)) return missing(tool);
    for (const auto& run : runs) {
        RunOptions opts;
        opts.env = utf8Environment();
        if (!run.input.empty()) opts.input = run.input;
        RunResult res = runTool(tool.path, run.args, opts);
        if (!res.ok) return Error("Couldn't type: " + trimmed(res.output));
    }
    return {};
}

Error setClipboard(const std::string& text) {
    Session s = session();
    if (s == Session::none) return errNoSession;
    Tool tool = clipboardTool(s);
    if (!present(tool.path)) return missing(tool);
#ifdef KORVANE_X11
    // xclip exits once a copy of itself is to hold the clipboard, which that copy claims only when it next runs:
    // until the owner has changed, a paste or a reader still gets the clipboard as it was.
    std::optional<unsigned long> before;
    const std::string display = s == Session::x11 ? std::getenv("DISPLAY") : "";
    if (s == Session::x11)
        if (auto owner = x11::clipboardOwner(display); !owner.err) before = owner.value;
#endif
    // Both tools stay behind as the selection's owner until another program takes it; runTool returns once the
    // tool itself has exited.
    RunOptions opts;
    opts.env = utf8Environment();
    opts.input = text;
    std::vector<std::string> args;
    if (s == Session::x11) args = {"-selection", "clipboard"};
    RunResult res = runTool(tool.path, args, opts);
    if (!res.ok) return Error("Couldn't copy: " + trimmed(res.output));
#ifdef KORVANE_X11
    if (before) {
        for (auto end = std::chrono::steady_clock::now() + clipboardTakeover;;) {
            auto owner = x11::clipboardOwner(display);
            if (owner.err || (owner.value != *before && owner.value != 0)) break;
            if (std::chrono::steady_clock::now() > end)
                return Error("Couldn't copy: xclip didn't take the clipboard within " +
                             std::to_string(clipboardTakeover.count()) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }
#endif
    return {};
}

std::vector<std::string> setupNotes() {
    Session s = session();
    if (s == Session::none)
        return {"No desktop session was found: neither DISPLAY nor WAYLAND_DISPLAY is set. Start Korvane from your "
                "desktop session so it can type scans."};
    auto note = [](std::string_view what, const Tool& t) {
        std::string line = std::string(what) + " uses " + std::string(t.name) + " (" + t.path + "): ";
        if (present(t.path)) return line + "found.";
        return line + "not found, install the " + std::string(t.package) + " package.";
    };
    std::vector<std::string> notes;
    notes.push_back(s == Session::wayland ? "This is a Wayland session." : "This is an X11 session.");
    if (s == Session::wayland) notes.push_back(note("Typing", typingTool()));
    else notes.push_back("Typing goes straight to the X server through its XTEST extension: no tool is needed.");
    notes.push_back(note("Copying", clipboardTool(s)));
    if (s == Session::wayland)
        notes.push_back("wtype needs a compositor that offers virtual keyboards (Sway and other wlroots desktops, "
                        "KDE Plasma); GNOME does not, so run Korvane in an X11 session there.");
    return notes;
}

}  // namespace xdg
