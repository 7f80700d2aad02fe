// Compiled as part of the base layer, this must fail: the base lies under every layer and includes none of them.
#include "core/app.hpp"
