// A relay message as the phone side may send it: decoding never fails unsafely, and the acknowledgement for any
// decoded id is strict JSON that carries exactly that id back.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"
#include "client/relay.hpp"

namespace {

// The relay and phone read acknowledgements with ordinary strict parsers, not Korvane's lenient one.
void checkAck(const std::string& ack, const std::string& id, bool ok, const std::string& action,
              const std::string& error) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(ack, ec);
    if (ec || !v.is_object()) std::abort();
    const auto& o = v.get_object();
    if (o.size() != 5) std::abort();
    auto text = [&](const char* key) -> std::string {
        auto* m = o.if_contains(key);
        if (!m || !m->is_string()) std::abort();
        return std::string(m->get_string());
    };
    if (text("id") != id || text("type") != "ack" || text("action") != action || text("error") != error) std::abort();
    auto* okv = o.if_contains("ok");
    if (!okv || !okv->is_bool() || okv->get_bool() != ok) std::abort();
    // Korvane's escaping holds for every id: nothing that a page could read as markup.
    if (ack.find_first_of("<>&") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto scan = decodeScan(in);
    if (!scan) return 0;
    // What reaches the output loop and the acknowledgement is valid UTF-8.
    if (sanitizeUtf8(scan->id) != scan->id || sanitizeUtf8(scan->code) != scan->code) std::abort();

    checkAck(ackMessage(scan->id, true, "typed", ""), scan->id, true, "typed", "");
    // Error texts can quote what came in, so the code stands in for one here.
    checkAck(ackMessage(scan->id, false, "", scan->code), scan->id, false, "", scan->code);

    // The same scan written out by a well-behaved sender decodes to the same id and code.
    boost::json::object o;
    o["type"] = "scan";
    o["id"] = scan->id;
    o["code"] = scan->code;
    auto again = decodeScan(writeJson(o));
    if (!again || again->id != scan->id || again->code != scan->code) std::abort();
    return 0;
}
