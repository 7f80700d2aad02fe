// The clipboard of a wlroots compositor held from inside Korvane through the data-control protocol
// (zwlr_data_control_manager_v1): no window, and each application's fetch is seen, its transfer counted once the
// text is written and the pipe closed.
#pragma once

#include <memory>

#include "desktop/linux/clipboard_keeper.hpp"

namespace wayland {

// Starts a keeper for WAYLAND_DISPLAY; hold() fails when the compositor can't be reached or offers no data control.
std::unique_ptr<clip::Keeper> clipboardKeeper();

}  // namespace wayland
