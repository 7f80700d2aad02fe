// The tests run the layers connected as the program connects them at start (connectLayers), before any test and
// any thread: an App built by a test delivers through the desktop, and the control page sees its notes.
#include "startup/startup.hpp"

namespace {
[[maybe_unused]] const bool connected = (connectLayers(), true);
}  // namespace
