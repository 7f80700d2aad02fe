// Compiled as part of the core layer, this must fail: the core reaches the desktop only through core/desktop_port.hpp.
#include "desktop/output.hpp"
