// Compiled as part of the desktop layer, this must fail: the startup connects the desktop, never the other way round.
#include "startup/startup.hpp"
