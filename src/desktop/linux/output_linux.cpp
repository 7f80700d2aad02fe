// Keystrokes and the clipboard on Linux desktops: XTEST (x11_keyboard) and xclip in X11 sessions; in Wayland
// sessions the compositor's virtual keyboard (wayland_keyboard), or the desktop's RemoteDesktop portal where there is
// none (portal_keyboard), and wl-copy.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/platform.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "desktop/linux/output_linux.hpp"
#include "desktop/linux/portal_keyboard.hpp"
#include "desktop/linux/wayland_keyboard.hpp"
#include "desktop/linux/x11_keyboard.hpp"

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
    else if (portal::probe().keyboard)
        notes.push_back(portal::note());
    else
        notes.push_back("This Wayland desktop doesn't let programs type: it offers no virtual keyboard (GNOME "
                        "doesn't). Scans can only be copied here. To have them typed or pasted, log in with an X11 "
                        "session (on GNOME, choose \"GNOME on Xorg\" at the login screen).");
    notes.push_back(std::move(copying));
    return notes;
}

// GNOME and KDE offer no virtual keyboard; their desktop portal lets Korvane type once the user allows it. Empty
// when the compositor or the bus didn't answer (the bus starts the portal at its first call, which can take long).
std::optional<bool> portalTypes() {
    auto offers = wayland::probe();
    if (!offers.error.empty()) return std::nullopt;
    if (offers.virtualKeyboard) return false;
    auto portal = portal::probe();
    if (!portal.error.empty()) return std::nullopt;
    return portal.keyboard;
}
bool typesThroughPortal() { return portalTypes().value_or(false); }

}  // namespace

// Typing runs in-process, and each desktop bounds its own waits on the display server (x11_keyboard,
// wayland_keyboard), so the tools' limits don't apply to it.
Error sendKeys(const std::string& text, bool paste, const std::string& after, const ToolLimits&) {
    switch (session()) {
    case Session::wayland:
        if (typesThroughPortal()) return portal::sendKeys(text, paste, after);
        return wayland::sendKeys(text, paste, after);
    case Session::x11:
        return x11::typeKeys(std::getenv("DISPLAY"), text, paste, after);
    case Session::none:
        break;
    }
    return errNoSession;
}

void prepareKeys() {
    if (session() != Session::wayland) return;
    // Asking the compositor and the bus what they offer can take a moment; the caller doesn't wait for it. A desktop
    // that is still starting, or a busy computer, may leave a question unanswered: it is asked again a few times.
    std::thread([] {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (auto portal = portalTypes()) {
                if (*portal) portal::prepare();
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds{1});
        }
    }).detach();
}

Error setClipboard(const std::string& text, const ToolLimits& limits) {
    Session s = session();
    if (s == Session::none) return errNoSession;
    Tool tool = clipboardTool(s);
    if (!present(tool.path)) return missing(tool);
    // xclip exits once a copy of itself is to hold the clipboard, which that copy claims only when it next runs:
    // until the owner has changed, a paste or a reader still gets the clipboard as it was.
    std::optional<unsigned long> before;
    const std::string display = s == Session::x11 ? std::getenv("DISPLAY") : "";
    if (s == Session::x11)
        if (auto owner = x11::clipboardOwner(display); !owner.err) before = owner.value;
    // Both tools stay behind as the selection's owner until another program takes it; runTool returns once the
    // tool itself has exited.
    RunOptions opts;
    opts.env = utf8Environment();
    opts.input = text;
    std::vector<std::string> args;
    if (s == Session::x11) args = {"-selection", "clipboard"};
    // wl-copy guesses the type from the content otherwise, and some codes pass for other formats ("PASTED" for an
    // HP-GL plot), which text fields then refuse to paste.
    else args = {"--type", "text/plain;charset=utf-8"};
    opts.timeLimit = limits.clipboard;
    RunResult res = runTool(tool.path, args, opts);
    if (res.timedOut) return errCopyTimedOut;
    if (!res.ok) return Error("Couldn't copy: " + trimmed(res.output));
    if (s == Session::wayland) portal::clipboardSet();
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
    if (s == Session::wayland) return waylandNotes(note("Copying", clipboardTool(s)));
    return {"This is an X11 session.",
            "Typing goes straight to the X server through its XTEST extension: no tool is needed.",
            note("Copying", clipboardTool(s))};
}

}  // namespace xdg
