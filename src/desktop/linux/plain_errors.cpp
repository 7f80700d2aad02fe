/*
 * Splits a failure into a logged detail and a plain sentence; couldnt("type",
 * reasonDesktopRefused) reads "Couldn't type: the desktop refused Korvane".
 */
#include "desktop/linux/plain_errors.hpp"

#include <string>

#include "base/log.hpp"

namespace plain {

Error told(const Error& plain, std::string_view area, std::string_view detail) {
    logLine(std::string(area) + ": " + std::string(detail));
    return plain;
}

Error couldnt(std::string_view verb, const Error& reason) {
    return Error::wrap("Couldn't " + std::string(verb) + ": " + reason.text(), reason);
}

}  // namespace plain
