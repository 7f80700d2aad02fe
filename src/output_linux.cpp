// Keystrokes and the clipboard on Linux desktops: xdotool and xclip in X11 sessions; in Wayland sessions the
// compositor's virtual keyboard (wayland_keyboard) and wl-copy. Built on every system; only the tools behind
// `toolPaths` are Linux's own.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "output.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "wayland_keyboard.hpp"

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

Tool typingTool() { return {toolPaths.xdotool, "xdotool", "xdotool"}; }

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

// The Wayland session's notes: whether the compositor lets Korvane type, by what it offers, and the copying note.
std::vector<std::string> waylandNotes(std::string copying) {
    std::vector<std::string> notes{"This is a Wayland session."};
    wayland::Offers offers = wayland::probe();
    if (!offers.error.empty())
        notes.push_back("Korvane couldn't ask the Wayland compositor whether it may type: " + offers.error +
                        ". Start Korvane from inside your desktop session.");
    else if (offers.virtualKeyboard)
        notes.push_back("Typing goes through the compositor's virtual keyboard: ready.");
    else
        notes.push_back("This Wayland desktop doesn't let programs type: it offers no virtual keyboard (GNOME "
                        "doesn't). Scans can only be copied here. To have them typed or pasted, log in with an X11 "
                        "session (on GNOME, choose \"GNOME on Xorg\" at the login screen).");
    notes.push_back(std::move(copying));
    return notes;
}

}  // namespace

std::vector<ToolRun> keyRuns(const std::string& text, bool paste, const std::string& after) {
    std::vector<ToolRun> runs;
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

Error sendKeys(const std::string& text, bool paste, const std::string& after) {
    Session s = session();
    if (s == Session::wayland) return wayland::sendKeys(text, paste, after);
    auto runs = keyRuns(text, paste, after);
    if (runs.empty()) return {};
    if (s == Session::none) return errNoSession;
    Tool tool = typingTool();
    if (!present(tool.path)) return missing(tool);
    for (const auto& run : runs) {
        RunOptions opts;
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
    // Both tools stay behind as the selection's owner until another program takes it; runTool returns once the
    // tool itself has exited.
    RunOptions opts;
    opts.input = text;
    std::vector<std::string> args;
    if (s == Session::x11) args = {"-selection", "clipboard"};
    // wl-copy guesses the type from the content otherwise, and some codes pass for other formats ("PASTED" for an
    // HP-GL plot), which text fields then refuse to paste.
    else args = {"--type", "text/plain;charset=utf-8"};
    RunResult res = runTool(tool.path, args, opts);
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
    if (s == Session::wayland) return waylandNotes(note("Copying", clipboardTool(s)));
    return {"This is an X11 session.", note("Typing", typingTool()), note("Copying", clipboardTool(s))};
}

}  // namespace xdg
