// Compiled as part of the client layer, this must fail: the client only queues jobs; the core hands them on.
#include "desktop/output.hpp"
