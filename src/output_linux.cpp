// Keystrokes and the clipboard on Linux desktops: xdotool and xclip in X11 sessions, wtype and wl-copy in Wayland
// sessions. Built on every system; only the tools behind `toolPaths` are Linux's own.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "output.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace xdg {

namespace {

// xdotool's default pause between keystrokes; slower than needed on a local display, but apps keep up with it.
constexpr std::string_view typeDelayMs = "12";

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

Tool typingTool(Session s) {
    if (s == Session::wayland) return {toolPaths.wtype, "wtype", "wtype"};
    return {toolPaths.xdotool, "xdotool", "xdotool"};
}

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

std::vector<ToolRun> keyRuns(const std::string& text, bool paste, const std::string& after, bool wayland) {
    std::vector<ToolRun> runs;
    if (wayland) {
        // wtype types text from standard input ("-"), so a code that starts with "-" is never read as an option.
        if (paste) runs.push_back({{"-M", "ctrl", "v", "-m", "ctrl"}, ""});
        segments(text, [&](std::string_view run, std::string_view key) {
            if (!run.empty()) runs.push_back({{"-"}, std::string(run)});
            else runs.push_back({{"-k", std::string(keyName(key))}, ""});
        });
        if (auto key = keyName(after); !key.empty()) runs.push_back({{"-k", std::string(key)}, ""});
        return runs;
    }
    if (paste) runs.push_back({{"key", "--clearmodifiers", "ctrl+v"}, ""});
    // `type` presses Return for a line feed and Tab for a tab, so the code and its after-key are one run.
    std::string typed;
    segments(text, [&](std::string_view run, std::string_view key) {
        if (!run.empty()) typed += run;
        else typed += key == "enter" ? '\n' : '\t';
    });
    if (after == "enter") typed += '\n';
    else if (after == "tab") typed += '\t';
    if (!typed.empty())
        runs.push_back({{"type", "--clearmodifiers", "--delay", std::string(typeDelayMs), "--", typed}, ""});
    return runs;
}

Error sendKeys(const std::string& text, bool paste, const std::string& after, const ToolLimits& limits) {
    Session s = session();
    auto runs = keyRuns(text, paste, after, s == Session::wayland);
    if (runs.empty()) return {};
    if (s == Session::none) return errNoSession;
    Tool tool = typingTool(s);
    if (!present(tool.path)) return missing(tool);
    for (const auto& run : runs) {
        RunOptions opts;
        if (!run.input.empty()) opts.input = run.input;
        opts.timeLimit = limits.typing(countChars(text));
        RunResult res = runTool(tool.path, run.args, opts);
        if (res.timedOut) return errTypingTimedOut;
        if (!res.ok) return Error("Couldn't type: " + trimmed(res.output));
    }
    return {};
}

Error setClipboard(const std::string& text, const ToolLimits& limits) {
    Session s = session();
    if (s == Session::none) return errNoSession;
    Tool tool = clipboardTool(s);
    if (!present(tool.path)) return missing(tool);
    // Both tools stay behind as the selection's owner until another program takes it; runTool returns once the
    // tool itself has exited.
    RunOptions opts;
    opts.input = text;
    std::vector<std::string> args;
    if (s == Session::x11) args = {"-selection", "clipboard"};
    opts.timeLimit = limits.clipboard;
    RunResult res = runTool(tool.path, args, opts);
    if (res.timedOut) return errCopyTimedOut;
    if (res.ok) return {};
    return Error("Couldn't copy: " + trimmed(res.output));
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
    notes.push_back(note("Typing", typingTool(s)));
    notes.push_back(note("Copying", clipboardTool(s)));
    if (s == Session::wayland)
        notes.push_back("wtype needs a compositor that offers virtual keyboards (Sway and other wlroots desktops, "
                        "KDE Plasma); GNOME does not, so run Korvane in an X11 session there.");
    return notes;
}

}  // namespace xdg
