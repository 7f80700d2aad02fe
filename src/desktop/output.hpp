// Delivering a cleaned code: the four modes, the dry run, and the desktop's keystrokes and clipboard (picked in
// desktop.cpp from macos/ or linux/).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/desktop_port.hpp"
#include "desktop/after_key.hpp"

extern const Error errNotAllowed;
inline const Error errTypingTimedOut{"Couldn't type: the typing tool didn't finish in time"};
inline const Error errCopyTimedOut{"Couldn't copy: the clipboard tool didn't finish in time"};

// True when KORVANE_DRY_RUN is exactly "1"; fixed at start.
extern bool dryRun;

// The replaceable keystroke sender; every keystroke of every mode goes through it.
using KeySender =
    std::function<Error(const std::string& text, bool paste, AfterKey after, const ToolLimits& limits)>;
extern KeySender keySender;

// Reads KORVANE_DRY_RUN and points the keystroke sender at sendKeys. Call once before any thread starts.
void initOutput();

// Delivers `code` in `mode` and presses `after`, each tool run within `limits`; returns the action and an error
// (both may be set).
std::pair<std::string, Error> deliver(const std::string& code, const std::string& mode, AfterKey after,
                                      const ToolLimits& limits = {});

// Gets the desktop ready to type for `mode` without waiting: where the desktop asks the user before a program may
// type (GNOME), the question shows now, not at the first scan. Nothing in a dry run, in "copy" mode or while the
// keystroke sender is not the desktop's own (tests).
void prepareDelivery(const std::string& mode);

// The desktop's keystrokes, clipboard and Setup card notes: macOS's on macOS, the Linux desktop's on Linux. A tool
// run that outlasts its limit fails with errTypingTimedOut or errCopyTimedOut.
Error sendKeys(const std::string& text, bool paste, AfterKey after, const ToolLimits& limits = {});
Error setClipboard(const std::string& text, const ToolLimits& limits = {});
std::vector<std::string> setupNotes();
// Starts whatever the desktop's typing needs from the user (its permission), without waiting.
void prepareKeys();
