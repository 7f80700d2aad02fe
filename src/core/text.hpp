// The text helpers moved to base/text.hpp; this name stays only while desktop/linux/x11_keyboard.cpp, rewritten
// on another branch, still includes it. Remove it once that file names base/text.hpp.
#pragma once

#include "base/text.hpp"
