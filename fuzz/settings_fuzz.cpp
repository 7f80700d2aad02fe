// The body of a settings change from the control page: any bytes decode or are refused, and a decoded change
// written out again decodes to the same change.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"
#include "control/control_server.hpp"

namespace {

bool same(const SettingsChange& a, const SettingsChange& b) {
    return a.mode == b.mode && a.after == b.after && a.startAtLogin == b.startAtLogin && a.paused == b.paused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto change = decodeSettings(in);
    if (!change) return 0;
    // Mode and after reach the settings file and the page: always valid UTF-8.
    if (sanitizeUtf8(change->mode) != change->mode || sanitizeUtf8(change->after) != change->after) std::abort();

    boost::json::object o;
    o["mode"] = change->mode;
    o["after"] = change->after;
    if (change->startAtLogin) o["startAtLogin"] = *change->startAtLogin;
    if (change->paused) o["paused"] = *change->paused;
    auto again = decodeSettings(writeJson(o));
    if (!again || !same(*again, *change)) std::abort();
    return 0;
}
