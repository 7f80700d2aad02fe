// What a clerk reads when typing or copying fails on a Linux desktop: a plain sentence about the computer, the same on
// the phone and in Korvane's recent scans. The technical detail (display names, protocol errors, bus replies) goes to
// Korvane's log where the failure is found, through `told`, and never to the screen.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace plain {

// Typing.
inline const Error errScreenNotAnswering{"Couldn't type: the computer's screen isn't answering"};
inline const Error errDesktopWontType{"Couldn't type: this computer's desktop doesn't let Korvane type"};
inline const Error errKeysRefused{"Couldn't type: the computer's screen refused the keys. Scan again"};
inline const Error errNoRoomForCharacters{
    "Couldn't type: the computer's keyboard has no room left for this code's characters. Use the Paste mode for "
    "codes like this one"};
inline const Error errNoControlKey{
    "Couldn't paste: the computer's keyboard layout has no Control key. Use the Typing mode"};
inline const Error errKeyboardSetup{"Couldn't type: Korvane couldn't set up its keyboard on this computer"};
inline const Error errDesktopNotAnswering{"Couldn't type: the desktop didn't answer. Scan again"};
inline const Error errScreenStopped{"Couldn't type: the computer's screen stopped answering. Scan again"};

// Copying.
inline const Error errClipboardNotAnswering{"Couldn't copy: the computer's clipboard isn't answering"};
inline const Error errClipboardRefused{"Couldn't copy: the clipboard didn't take the code"};
inline const Error errDesktopWontCopy{"Couldn't copy: this computer's desktop doesn't let Korvane use the clipboard"};

// Reasons shared by typing and copying, which each puts after its own "Couldn't type: " or "Couldn't copy: ".
inline const Error reasonScreenNotAnswering{"the computer's screen isn't answering"};
inline const Error reasonScreenStopped{"the computer's screen stopped answering"};
inline const Error reasonDesktopRefused{"the desktop refused Korvane"};

// Logs "<area>: <detail>" and returns `plain`, which keeps its identity.
Error told(const Error& plain, std::string_view area, std::string_view detail);

// `reason` behind "Couldn't type: " or "Couldn't copy: ", still recognisable as `reason` through `is`.
Error couldnt(std::string_view verb, const Error& reason);

}  // namespace plain
