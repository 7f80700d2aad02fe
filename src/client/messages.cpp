// The messages: what the relay sends (scans, questions, its features) and what Korvane writes back.
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "client/relay.hpp"

std::optional<ScanMessage> decodeScan(std::string_view message) {
    auto v = parseJson(message);
    if (!v) return std::nullopt;
    std::string type;
    ScanMessage scan;
    if (!decodeObject(*v, {{"type", jsonText(type)}, {"id", jsonText(scan.id)}, {"code", jsonText(scan.code)}}))
        return std::nullopt;
    // An empty id passes here, unlike in decodeQuestion: readScans then has the job reply with the
    // ack directly instead of going through app.taken.finish.
    if (type != "scan") return std::nullopt;
    return scan;
}

std::optional<std::string> decodeQuestion(std::string_view message) {
    auto v = parseJson(message);
    if (!v) return std::nullopt;
    std::string type, id;
    if (!decodeObject(*v, {{"type", jsonText(type)}, {"id", jsonText(id)}})) return std::nullopt;
    // A question without an id names no scan, so it is dropped like a message of another type.
    if (type != "ask" || id.empty()) return std::nullopt;
    return id;
}

std::string ackMessage(const std::string& id, bool ok, const std::string& action, const std::string& error) {
    // The object keeps its insertion order, so the order of these assignments is the order of the
    // keys in the written text.
    boost::json::object o;
    o["action"] = action;
    o["error"] = error;
    o["id"] = id;
    o["ok"] = ok;
    o["type"] = "ack";
    return writeJson(o);
}

RelayFeatures parseFeatures(std::string_view header) {
    RelayFeatures f;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view name = header.substr(0, comma);
        // Without a comma, substr has taken the whole rest and the view is emptied here, which
        // ends the loop. For "run, ask" the first pass yields "run" and leaves " ask", which is
        // trimmed to "ask".
        header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        // Names match exactly, case included. Unknown or empty names are skipped, and a repeated
        // one just sets its flag again.
        if (name == "run") f.run = true;
        else if (name == "paused") f.paused = true;
        else if (name == "replaced") f.replaced = true;
        else if (name == "ask") f.ask = true;
    }
    return f;
}

std::string helloMessage(const std::string& run, bool ask) {
    boost::json::object o;
    o["type"] = "hello";
    o["run"] = run;
    // When ask is false the key is left out altogether, not sent as an empty list.
    if (ask) o["features"] = boost::json::array{"ask"};
    return writeJson(o);
}

std::string questionAnswer(std::string_view type, const std::string& id) {
    boost::json::object o;
    o["type"] = type;
    o["id"] = id;
    return writeJson(o);
}

std::string pausedMessage(bool paused) {
    boost::json::object o;
    o["type"] = "paused";
    o["paused"] = paused;
    return writeJson(o);
}
