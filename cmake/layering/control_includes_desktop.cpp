// Compiled as part of the control layer, this must fail: the control server reaches the desktop only through core/desktop_port.hpp.
#include "desktop/install.hpp"
