/*
 * Turns a code and a mode into clipboard writes and keystrokes, and reports what was done as an
 * action name beside an error. Keystrokes go through the replaceable keySender, while the
 * clipboard is written directly. A dry run returns before either, logging the code instead.
 */
#include "desktop/output.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"

bool dryRun = false;
KeySender keySender = sendKeys;

namespace {

// The pause between pasting and the after-key, so the target application has taken the paste before the key
// arrives.
constexpr auto pastePause = std::chrono::milliseconds{40};

std::string_view successAction(std::string_view mode) {
    if (mode == "type") return "typed";
    if (mode == "type-copy") return "typed-copied";
    if (mode == "paste") return "pasted";
    if (mode == "copy") return "copied";
    return "";
}

}  // namespace

void initOutput() {
    const char* v = std::getenv("KORVANE_DRY_RUN");
    dryRun = v != nullptr && std::string_view(v) == "1";
    keySender = sendKeys;
}

void prepareDelivery(const std::string& mode) {
    if (dryRun || mode == "copy") return;
    using Sender = Error (*)(const std::string&, bool, AfterKey, const ToolLimits&);
    // target gives null unless the sender holds a plain function of exactly this type, and the
    // address must match too, so a replacement sender never triggers the preparation.
    if (auto* f = keySender.target<Sender>(); f && *f == &sendKeys) prepareKeys();
}

std::pair<std::string, Error> deliver(const std::string& code, const std::string& mode, AfterKey after,
                                      const ToolLimits& limits) {
    if (dryRun) {
        std::string action(successAction(mode));
        logLine("DRY RUN " + action + " " + quoted(code) + ", then " + std::string(afterKeyName(after)));
        return {action, {}};
    }
    if (mode == "copy") return {"copied", setClipboard(code, limits)};
    if (mode == "paste") {
        // The clipboard must hold the code before the paste keys go out; going on after a failure
        // would paste whatever was there before.
        if (Error e = setClipboard(code, limits)) return {"", e};
        if (Error e = keySender("", true, AfterKey::none, limits)) return {"", e};
        if (after == AfterKey::none) return {"pasted", {}};
        std::this_thread::sleep_for(pastePause);
        // The paste has already been sent, so the action stays "pasted" even when the after-key
        // fails.
        return {"pasted", keySender("", false, after, limits)};
    }
    std::string action = "typed";
    if (mode == "type-copy") {
        // A failed copy is only logged and the code is still typed, with the action left at
        // "typed".
        if (Error e = setClipboard(code, limits)) logLine("typed without copying: " + e.text());
        else action = "typed-copied";
    }
    return {action, keySender(code, false, after, limits)};
}
