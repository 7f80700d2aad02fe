/*
 * Flattens a text and its closing keys into one ordered list of steps, which holds no key codes.
 */
#include "desktop/linux/key_plan.hpp"

#include "base/text.hpp"

namespace keys {

std::vector<KeyStep> keySteps(const std::string& text, bool paste, AfterKey after) {
    std::vector<KeyStep> steps;
    // Each character takes at least one byte, so the byte count plus paste and after-key is enough
    // room.
    steps.reserve(text.size() + 2);
    forEachChar(text, [&](char32_t cp, std::string_view) {
        if (cp == U'\n') steps.push_back({KeyStep::enter});
        else if (cp == U'\t') steps.push_back({KeyStep::tab});
        else steps.push_back({KeyStep::character, cp});
    });
    if (paste) steps.push_back({KeyStep::paste});
    if (after == AfterKey::enter) steps.push_back({KeyStep::enter});
    else if (after == AfterKey::tab) steps.push_back({KeyStep::tab});
    return steps;
}

}  // namespace keys
