// Compiled as part of the desktop layer, this must fail: the desktop and the control server are peers.
#include "control/instance.hpp"
