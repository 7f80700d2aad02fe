// Keystrokes and the clipboard on Linux desktops: XTEST (x11_keyboard) and Korvane's own clipboard keeper
// (x11_clipboard) in X11 sessions; in Wayland sessions the compositor's virtual keyboard (wayland_keyboard), or the
// desktop's RemoteDesktop portal where there is none (portal_keyboard), and the keeper through the data-control
// protocol (wayland_clipboard), or wl-copy where the compositor doesn't offer it (GNOME).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "desktop/linux/output_linux.hpp"
#include "desktop/linux/plain_errors.hpp"
#include "desktop/linux/portal_keyboard.hpp"
#include "desktop/linux/wayland_clipboard.hpp"
#include "desktop/linux/wayland_keyboard.hpp"
#include "desktop/linux/x11_clipboard.hpp"
#include "desktop/linux/x11_keyboard.hpp"

namespace xdg {

namespace {

const Error errNoWlCopy{"Couldn't copy: this computer needs the wl-clipboard package installed"};
const Error errNotPasted{
    "Couldn't paste: the window with the cursor didn't take the code from the clipboard. Does it paste with "
    "Control+V?"};

Error noSession() {
    return plain::told(errNoSession, "desktop", "neither DISPLAY nor WAYLAND_DISPLAY is set");
}

// Where wl-copy holds the clipboard, nothing says when the application has fetched a paste: the after-key waits
// this long after Control+V instead.
constexpr auto unseenPasteWait = std::chrono::milliseconds{100};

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

// The keeper that holds the clipboard for Korvane, kept between copies and made anew when its display was lost or
// another one is in use; `held` says whether the last copy went through it (rather than wl-copy), so a paste can
// wait for the application's fetch. Destroyed at exit, which joins its thread.
struct Holder {
    std::mutex mu;
    std::string where;
    std::unique_ptr<clip::Keeper> keeper;
    clip::Keeper* held = nullptr;
};
Holder& holder() {
    static Holder h;
    return h;
}

// The place a keeper serves: the X display, or the Wayland display when its compositor offers data control; empty
// where wl-copy must copy.
std::string keeperPlace(Session s) {
    std::string place;
    if (s == Session::x11) place = std::string("x11:").append(std::getenv("DISPLAY"));
    else if (s == Session::wayland && wayland::probe().dataControl)
        place = std::string("wayland:").append(std::getenv("WAYLAND_DISPLAY"));
    return place;
}

bool viaKeeper(Session s) { return !keeperPlace(s).empty(); }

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
        notes.push_back("Korvane couldn't ask the desktop whether it may type: " + offers.error +
                        ". Start Korvane from inside your desktop session.");
    else if (offers.virtualKeyboard)
        notes.push_back("Typing goes through the desktop's virtual keyboard: ready.");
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

bool viaPortal(Session s) { return s == Session::wayland && portalTypes().value_or(false); }

Error typeNow(Session s, const std::string& text, bool paste, AfterKey after) {
    switch (s) {
    case Session::wayland:
        if (viaPortal(s)) return portal::sendKeys(text, paste, after);
        return wayland::sendKeys(text, paste, after);
    case Session::x11:
        return x11::typeKeys(std::getenv("DISPLAY"), text, paste, after);
    case Session::none:
        break;
    }
    return noSession();
}

Error copyWithTool(const std::string& text, const ToolLimits& limits) {
    if (!present(toolPaths.wlCopy))
        return plain::told(errNoWlCopy, "wl-copy", toolPaths.wlCopy + " isn't there");
    // wl-copy stays behind as the selection's owner until another program takes it; runTool returns once the
    // tool itself has exited.
    RunOptions opts;
    opts.env = utf8Environment();
    opts.input = text;
    opts.timeLimit = limits.clipboard;
    // wl-copy guesses the type from the content otherwise, and some codes pass for other formats ("PASTED" for an
    // HP-GL plot), which text fields then refuse to paste.
    RunResult res = runTool(toolPaths.wlCopy, {"--type", "text/plain;charset=utf-8"}, opts);
    if (res.timedOut) return errCopyTimedOut;
    if (!res.ok) return plain::told(plain::errClipboardRefused, "wl-copy", trimmed(res.output));
    portal::clipboardSet();
    return {};
}

}  // namespace

// Typing runs in-process, and each desktop bounds its own waits on the display server (x11_keyboard,
// wayland_keyboard), so the tools' limits don't apply to it. A paste of a code Korvane's keeper holds presses its
// after-key only once the application has fetched the code: a busy application fetches late, and its after-key
// would otherwise arrive first.
Error sendKeys(const std::string& text, bool paste, AfterKey after, const ToolLimits&) {
    Session s = session();
    if (!paste) return typeNow(s, text, false, after);
    clip::Keeper* keeper = nullptr;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(holder().mu);
        keeper = holder().held;
        if (keeper) seen = keeper->fetches.count();
    }
    if (Error e = typeNow(s, text, true, AfterKey::none)) return e;
    if (!keeper) {
        // Nothing tells when wl-copy's text was fetched: a fixed wait (the portal path waits on its own).
        if (s == Session::wayland && !viaPortal(s)) std::this_thread::sleep_for(unseenPasteWait);
    } else if (!keeper->fetches.waitPast(seen, pasteFetchLimit)) {
        // Only the output loop copies and pastes, so the keeper can't be replaced while it is waited on. One that
        // lost its display ends the wait at once, with its reason.
        if (Error e = keeper->failure()) return e;
        return plain::told(errNotPasted, "paste",
                           "the focused application fetched nothing within " +
                               std::to_string(pasteFetchLimit.count()) + " ms");
    }
    return typeNow(s, "", false, after);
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
    if (s == Session::none) return noSession();
    std::string where = keeperPlace(s);
    Holder& h = holder();
    std::lock_guard lock(h.mu);
    h.held = nullptr;
    if (where.empty()) return copyWithTool(text, limits);
    if (h.keeper && (h.where != where || h.keeper->broken())) h.keeper.reset();
    if (!h.keeper) {
        h.keeper = s == Session::x11 ? x11::clipboardKeeper(std::getenv("DISPLAY")) : wayland::clipboardKeeper();
        h.where = where;
    }
    if (Error e = h.keeper->hold(text, limits.clipboard)) return e;
    h.held = h.keeper.get();
    return {};
}

std::vector<std::string> setupNotes() {
    Session s = session();
    if (s == Session::none)
        return {"No desktop session was found: neither DISPLAY nor WAYLAND_DISPLAY is set. Start Korvane from your "
                "desktop session so it can type scans."};
    if (s == Session::x11)
        return {"This is an X11 session.", "Korvane types and copies by itself here: no tool is needed."};
    if (viaKeeper(s)) return waylandNotes("Copying goes through the desktop's clipboard: ready.");
    std::string line = "Copying uses wl-copy (" + toolPaths.wlCopy + "): ";
    if (present(toolPaths.wlCopy)) return waylandNotes(line + "found.");
    return waylandNotes(line + "not found, install the wl-clipboard package.");
}

}  // namespace xdg
