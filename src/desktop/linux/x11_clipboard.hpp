// The CLIPBOARD of an X11 display held from inside Korvane: a connection and an unmapped window of its own that
// answer every request (TARGETS, TIMESTAMP, UTF8_STRING, TEXT, text/plain, STRING) for as long as Korvane owns the
// selection, and count each text handed out.
#pragma once

#include <memory>
#include <string>

#include "desktop/linux/clipboard_keeper.hpp"

namespace x11 {

// Starts a keeper for `display`; hold() fails when the display can't be opened.
std::unique_ptr<clip::Keeper> clipboardKeeper(const std::string& display);

}  // namespace x11
