// The API's handlers: the state document and what each POST route changes.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/json.hpp"
#include "base/platform.hpp"
#include "build_info.hpp"
#include "control/control_server.hpp"
#include "control/qr.hpp"
#include "control/routes.hpp"
#include "core/app.hpp"
#include "core/desktop_port.hpp"

namespace control {

namespace {

constexpr std::string_view testCode = "4006381333931";

// Formats the instant in the computer's local time zone, with the offset at the end and a fraction
// only when there is one.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps nanos between 0 and 999999999 even before 1970: a
    // quarter second before the epoch gives secs -1 and nanos 750000000, where truncation would
    // give a negative fraction.
    auto secs = floor<seconds>(t);
    long long nanos = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[64];
    std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, len);
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", nanos);
        std::string f = frac;
        // Drops trailing zeros, so 250000000 ns goes from ".250000000" to ".25". Since nanos isn't
        // zero here, a digit always remains after the dot.
        f.erase(f.find_last_not_of('0') + 1);
        out += f;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        // The sign is already stored, so the division and remainder work on a positive number:
        // -12600 seconds gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
        off = off < 0 ? -off : off;
        char zone[32];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
        out += zone;
    }
    return out;
}

boost::json::object scanObject(const Scan& s) {
    boost::json::object o;
    o.emplace("at", rfc3339(s.At));
    o.emplace("code", s.Code);
    o.emplace("ok", s.OK);
    // A reader of the document must expect action and error to be missing, since empty ones are
    // left out; the other three keys are always present.
    if (!s.Action.empty()) o.emplace("action", s.Action);
    if (!s.Error.empty()) o.emplace("error", s.Error);
    return o;
}

// The state document, built afresh from separate snapshots for every request.
Reply state(const UI& ui, Request& req) {
    App& app = ui.app;
    Config cfg = app.config();
    auto [relay, relayErr] = app.relayState();
    // The address is fetched once and used for both the picture and the text, so the two agree
    // even if a new pairing key arrives while the document is being built.
    std::string url = pairURL(app);
    const std::string& qr = req.qr.draw(url);
    bool paused = app.isPaused();
    std::vector<Scan> scans = app.recentScans();
    // Desktop hooks may be unset on a platform. Each is tested before it is called, and a missing
    // one counts as no notes here and as false for loginItem below.
    std::vector<std::string> notes = desktopPort.setupNotes ? desktopPort.setupNotes() : std::vector<std::string>{};

    boost::json::object about;
    about.emplace("help", helpAddress());
    about.emplace("loginItem", desktopPort.canStartAtLogin && desktopPort.canStartAtLogin());
    about.emplace("os", osName());
    about.emplace("pc", app.pc);
    about.emplace("store", false);
    about.emplace("version", version);

    boost::json::array noteList;
    for (auto& n : notes) noteList.emplace_back(n);

    boost::json::object pair;
    pair.emplace("qr", qr);
    pair.emplace("url", url);

    boost::json::object relayObj;
    relayObj.emplace("error", relayErr);
    relayObj.emplace("state", relay);

    boost::json::array scanList;
    for (auto& s : scans) scanList.emplace_back(scanObject(s));

    boost::json::object settings;
    settings.emplace("after", cfg.After);
    settings.emplace("mode", cfg.Mode);
    settings.emplace("paused", paused);
    settings.emplace("startAtLogin", cfg.StartAtLogin);

    boost::json::object doc;
    doc.emplace("app", std::move(about));
    doc.emplace("notes", std::move(noteList));
    doc.emplace("pair", std::move(pair));
    doc.emplace("relay", std::move(relayObj));
    doc.emplace("scans", std::move(scanList));
    doc.emplace("settings", std::move(settings));
    return jsonReply(doc);
}

asio::awaitable<Reply> stateRoute(const UI& ui, Request& req) { co_return state(ui, req); }

asio::awaitable<Reply> ping(const UI&, Request&) {
    Reply r;
    r.contentType = textType;
    r.body = version;
    co_return r;
}

asio::awaitable<Reply> settings(const UI& ui, Request& req) {
    auto change = decodeSettings(req.body);
    if (!change) co_return errorReply(http::status::bad_request, "Bad request");
    // Tests whether the field was sent, not its value, so "paused": false does resume. The pause
    // is applied separately from the other settings and stays in force if updateSettings then
    // fails.
    if (change->paused) ui.app.setPaused(*change->paused);
    if (Error e = ui.app.updateSettings(change->mode, change->after, change->startAtLogin))
        co_return errorReply(http::status::internal_server_error, e.text());
    co_return state(ui, req);
}

asio::awaitable<Reply> pair(const UI& ui, Request& req) {
    // The new pairing must exist before state runs, because the reply carries the address and QR
    // code the page will show next.
    if (Error e = ui.app.newPairing()) co_return errorReply(http::status::internal_server_error, e.text());
    co_return state(ui, req);
}

using ReplyQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, std::string)>;

asio::awaitable<Reply> test(const UI& ui, Request&) {
    auto ex = co_await asio::this_coro::executor;
    // Room for the one outcome, so the output loop never waits on it.
    auto outcome = std::make_shared<ReplyQueue>(ex, 1);

    // The delay runs before the job is queued, so it holds up this request alone and not the jobs
    // of real scans.
    asio::steady_timer wait(ex, ui.app.timing.testWait);
    co_await wait.async_wait(tuple);

    Job job;
    job.code = testCode;
    job.test = true;
    // The reply may be called on the output thread, hence the concurrent channel. The lambda
    // shares ownership of it, so the channel stays valid even if this coroutine is gone by then.
    job.reply = [outcome](bool, const std::string& action, const std::string& err) {
        outcome->try_send(boost::system::error_code{}, action, err);
    };
    // With the queue full, this suspends the request until there is room; an error here means the
    // job was not queued.
    auto [sec] = co_await ui.app.jobs.async_send(boost::system::error_code{}, std::move(job), tuple);
    if (sec) co_return errorReply(http::status::internal_server_error, sec.message());

    // By now `api` has lifted the stream's time limit, so this wait lasts as long as the job
    // needs.
    auto [rec, action, err] = co_await outcome->async_receive(tuple);
    if (rec) co_return errorReply(http::status::internal_server_error, rec.message());

    boost::json::object answer;
    answer.emplace("action", action);
    answer.emplace("error", err);
    // The job's own ok flag was dropped in the reply above; success is read from the error text
    // being empty.
    answer.emplace("ok", err.empty());
    co_return jsonReply(answer);
}

asio::awaitable<Reply> clear(const UI& ui, Request& req) {
    ui.app.clearScans();
    co_return state(ui, req);
}

asio::awaitable<Reply> show(const UI& ui, Request&) {
    // UI::open only logs a browser that fails to start, so the caller gets the same reply either
    // way.
    ui.open();
    co_return Reply{};
}

asio::awaitable<Reply> quit(const UI&, Request&) {
    Reply r;
    // The session stops the app only after it has tried to write this reply, so the page can still
    // receive it. Calling stop here would come before the answer.
    r.stopAfter = true;
    co_return r;
}

asio::awaitable<Reply> startupSettings(const UI&, Request&) { co_return Reply{}; }

asio::awaitable<Reply> uninstallRoute(const UI& ui, Request&) {
    // Without an uninstall hook this becomes errNoDesktop. On any error the reply is a 500 and
    // stopAfter stays unset, so the app keeps running.
    Error e = desktopPort.uninstallFiles ? desktopPort.uninstallFiles(ui.app.dir) : errNoDesktop;
    if (e) co_return errorReply(http::status::internal_server_error, e.text());
    Reply r;
    r.stopAfter = true;
    co_return r;
}

// Every route here but the page files sits behind `api`.
constexpr std::array<Route, 10> apiRoutes{{
    {http::verb::get, "/api/ping", ping},
    {http::verb::get, "/api/state", stateRoute},
    {http::verb::post, "/api/settings", settings},
    {http::verb::post, "/api/pair", pair},
    {http::verb::post, "/api/test", test},
    {http::verb::post, "/api/clear", clear},
    {http::verb::post, "/api/show", show},
    {http::verb::post, "/api/quit", quit},
    {http::verb::post, "/api/startup-settings", startupSettings},
    {http::verb::post, "/api/uninstall", uninstallRoute},
}};

}  // namespace

// The span points into a constant with static lifetime, so callers may keep it. The router
// compares whole paths and takes its Allow header from the matching entry, so a path listed under
// two methods would need a change there.
std::span<const Route> routes() { return apiRoutes; }

}  // namespace control

using namespace control;

std::optional<SettingsChange> decodeSettings(std::string_view body) {
    // The readers fill c in place, and a failed decode discards it whole, so the settings handler
    // answers 400 before anything has been changed.
    SettingsChange c;
    auto v = parseJson(body);
    if (!v || !decodeObject(*v, {{"mode", jsonText(c.mode)},
                                 {"after", jsonText(c.after)},
                                 {"startAtLogin", jsonFlag(c.startAtLogin)},
                                 {"paused", jsonFlag(c.paused)}}))
        return std::nullopt;
    return c;
}
