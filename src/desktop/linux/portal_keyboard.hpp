// Typing on Wayland desktops that offer no virtual keyboard (GNOME, KDE Plasma) through the desktop's RemoteDesktop
// portal over D-Bus: a session with the keyboard device, allowed once by the user, then one keysym at a time.
// The session's handshake (portal_session) is apart from how keys are sent, so a libei path (ConnectToEIS) can
// sit beside the keysym one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/after_key.hpp"

namespace portal {

// The longest Korvane waits for the portal to answer a call; tests shorten it.
inline std::chrono::milliseconds callLimit{3000};
// The longest Korvane waits for the user to answer the desktop's question; the question is then withdrawn.
inline std::chrono::milliseconds answerLimit{std::chrono::minutes{2}};
// The longest a scan waits for the answer to a question already open. The relay gives up on an acknowledgement after
// 10 s; failing sooner lets the phone say why, and a scan is never typed long after the clerk has given up on it.
inline std::chrono::milliseconds scanWait{5000};

// How long keys wait after wl-copy has set the clipboard: with no clipboard protocol for it on GNOME, wl-copy takes
// the keyboard focus with a window of its own for a moment, and keys sent before the focus is back were lost.
inline std::chrono::milliseconds focusSettle{150};
// The pause after Control+V, on top of the common one before the after-key: the portal answers before the desktop
// has passed the keys on, and the application then fetches the clipboard; on a busy machine GTK took longer than
// the common pause, and the after-key arrived ahead of the pasted text.
inline std::chrono::milliseconds pasteWait{150};

inline const Error errRefused{
    "Couldn't type: the desktop's request to let Korvane type was refused. Scan again and allow it when your "
    "desktop asks (on GNOME: switch on \"Allow remote interaction\", then Share)"};
inline const Error errRevoked{
    "Couldn't type: the desktop withdrew Korvane's permission to type. Scan again and allow it when your desktop "
    "asks"};
inline const Error errUnanswered{
    "Couldn't type: nobody answered the desktop's question whether Korvane may type. Scan again and allow it"};
// Every key went, but one may have been held long enough to repeat; the session stays.
inline const Error errSlowKey{"the desktop passed a key on too late"};
inline const Error errAsking{
    "Couldn't type: your desktop is asking whether Korvane may type. Answer it on the computer (on GNOME: switch on "
    "\"Allow remote interaction\", then Share), then scan again"};

// Types `text` (line feeds as Return, tabs as Tab), then Control+V when `paste` is set, then `after`. Without the
// permission it asks the desktop (unless a question is open) and waits `scanWait` at most for the answer: errAsking
// when the question is still open then, which stays open for the next scan. Success means the portal accepted every
// key; a code with a character the keyboard layout lacks is refused before any key.
Error sendKeys(const std::string& text, bool paste, AfterKey after);

// Asks the desktop for the permission now, so its question shows when Korvane starts or the user picks a mode that
// types, not at the first scan. Returns at once: the question is asked on a thread of its own. Does nothing while
// Korvane has the permission or a question is open.
void prepare();

// Tells the portal path that wl-copy has just set the clipboard, so the next keys wait for the focus to settle.
void clipboardSet();

// What the session bus's portal offers, for the Setup card and the choice of typing path; an answer is remembered.
struct Offers {
    std::string error;     // why the portal could not be asked; empty when it answered
    bool keyboard = false;  // RemoteDesktop is there and offers the keyboard device
    std::uint32_t version = 0;  // 2 and later keep a permission across restarts (a restore token)
};
Offers probe();

// Where the user's answer stands in this run, for the Setup card.
enum class Permission { notAsked, asking, allowed, refused };
Permission permission();

// The Setup card's sentence on typing through the portal: what the desktop will ask, or what the user answered and
// how to change it.
std::string note();

// ---- Exposed for tests

struct KeyEvent {
    std::uint32_t keysym;
    bool pressed;
    bool operator==(const KeyEvent&) const = default;
};
// The keysym presses and releases for `text`, `paste` and `after`; text must be valid UTF-8. With `capsLock` the
// plan turns Caps Lock off first and on again at the end: the desktop applies it to the keysyms it is sent, so
// "abc-XYZ" arrived as "ABC-xyz".
std::vector<KeyEvent> keyPlan(const std::string& text, bool paste, AfterKey after, bool capsLock = false);

// Whether a keyboard's Caps Lock light is on, from the LED folders under `leds` (/sys/class/leds): the desktop
// lights every keyboard's with its Caps Lock state, which it tells no program otherwise. False with no such light.
bool capsLockLit(const std::string& leds = "/sys/class/leds");

// The first character of `text` that the XKB keymap `keymap` can't type in every one of its layouts (the compositor
// types a keysym only through a key of the active layout and drops others silently); none when all can.
std::optional<char32_t> untypable(const std::string& text, const std::string& keymap);

// The file in Korvane's settings folder that keeps the portal's restore token (mode 0600).
std::string tokenPath();

// Ends the session and forgets the answers, once an open question has ended (a test ends it by ending the bus).
void reset();

}  // namespace portal
