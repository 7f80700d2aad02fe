#include "relay/relay.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cctype>

#include "build_info.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

constexpr std::size_t readLimit = 65'536;
constexpr auto aWhile = std::chrono::hours(24 * 365);

// Ends a Context's waits on the network thread: a wait that starts after the end completes at once.
class EndSignal : public std::enable_shared_from_this<EndSignal> {
public:
    explicit EndSignal(asio::io_context& io) : io_(io), timer_(io) { timer_.expires_after(aWhile); }

    // Hooks onto `ctx`; the returned hook is forgotten on destruction of the owner.
    void watch(const std::shared_ptr<Context>& ctx, std::function<void()> also = {}) {
        ctx_ = ctx;
        std::weak_ptr<EndSignal> self = shared_from_this();
        hook_ = ctx->onCancel([self, &io = io_, also = std::move(also)] {
            asio::post(io, [self, also] {
                if (auto s = self.lock()) s->fire();
                if (also) also();
            });
        });
    }
    ~EndSignal() {
        if (auto c = ctx_.lock()) c->forget(hook_);
    }

    void fire() {
        fired_ = true;
        timer_.expires_at(asio::steady_timer::time_point::min());
    }
    bool fired() const { return fired_; }
    auto wait() { return timer_.async_wait(asio::deferred); }

private:
    asio::io_context& io_;
    asio::steady_timer timer_;
    bool fired_ = false;
    std::weak_ptr<Context> ctx_;
    std::uint64_t hook_ = 0;
};

std::shared_ptr<EndSignal> endSignal(asio::io_context& io, const std::shared_ptr<Context>& ctx,
                                     std::function<void()> also = {}) {
    auto s = std::make_shared<EndSignal>(io);
    s->watch(ctx, std::move(also));
    return s;
}

struct Endpoint {
    bool tls = false;
    std::string host;        // without brackets
    std::string port;
    std::string hostHeader;  // the URL's own authority
    std::string target;
};

std::optional<Endpoint> parseEndpoint(const std::string& url) {
    Endpoint ep;
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else if (url.rfind("wss://", 0) == 0) {
        ep.tls = true;
        rest = url.substr(6);
    } else {
        return std::nullopt;
    }
    auto slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    ep.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (auto hash = ep.target.find('#'); hash != std::string::npos) ep.target.erase(hash);
    if (ep.target.empty() || ep.target[0] != '/') ep.target.insert(0, "/");
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    ep.hostHeader = authority;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        ep.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            ep.port = authority.substr(close + 2);
        }
    } else {
        auto colon = authority.rfind(':');
        ep.host = authority.substr(0, colon);
        if (colon != std::string::npos) ep.port = authority.substr(colon + 1);
    }
    if (ep.host.empty()) return std::nullopt;
    if (ep.port.empty()) ep.port = ep.tls ? "443" : "80";
    if (!std::all_of(ep.port.begin(), ep.port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return ep;
}

// Error texts in the usual "dial tcp" form: the friendly sentences look for these words.
std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string a = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return a + ":" + std::to_string(ep.port());
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// One relay connection. Everything in it is touched on the network thread only.
struct Conn {
    Conn(asio::io_context& io, std::shared_ptr<Context> ctx, bool tls)
        : io(io), ctx(std::move(ctx)), resolver(io), writeLock(io, 1), pong(io, 1), dialTimer(io), gone(io) {
        gone.expires_at(asio::steady_timer::time_point::max());
        if (tls) {
            tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
            tlsCtx->set_default_verify_paths();
            tlsCtx->set_verify_mode(ssl::verify_peer);
            secure.emplace(io, *tlsCtx);
        } else {
            plain.emplace(io);
        }
    }

    template <class F>
    decltype(auto) visit(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }
    tcp::socket& socket() {
        return visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); });
    }

    // Drops the TCP connection without a closing handshake; harmless more than once. Also ends a read loop that
    // waits for room on the job queue rather than on a read.
    void closeNow() {
        closed = true;
        resolver.cancel();
        error_code ec;
        socket().close(ec);
        gone.expires_at(asio::steady_timer::time_point::min());
    }

    // The keepalive task's one error.
    void fail(Error e) {
        if (!slot) slot = std::move(e);
    }

    asio::io_context& io;
    std::shared_ptr<Context> ctx;  // the connection context
    std::unique_ptr<ssl::context> tlsCtx;
    std::optional<PlainWs> plain;
    std::optional<TlsWs> secure;
    tcp::resolver resolver;
    asio::experimental::channel<void(error_code)> writeLock;  // holds a token while one message is written
    asio::experimental::channel<void(error_code, BootClock::time_point)> pong;  // when the "pong" was read
    asio::steady_timer dialTimer;
    asio::steady_timer gone;  // expires when the connection is closed
    std::shared_ptr<EndSignal> end;
    bool closed = false;
    bool timedOut = false;
    Error slot;
    RelayFeatures features;  // what the relay said it understands, in its answer to the upgrade
};

// Closes the connection unless cancelled within `limit`: the bound on a write or a closing handshake.
std::shared_ptr<asio::steady_timer> closeAfter(const std::shared_ptr<Conn>& c, std::chrono::milliseconds limit) {
    auto deadline = std::make_shared<asio::steady_timer>(c->io, limit);
    deadline->async_wait([w = std::weak_ptr<Conn>(c)](error_code ec) {
        if (ec) return;
        if (auto conn = w.lock()) conn->closeNow();
    });
    return deadline;
}

// Writes one whole text message; a write that outlives `limit` closes the connection.
awaitable<error_code> writeText(std::shared_ptr<Conn> c, std::string text, std::optional<std::chrono::milliseconds> limit) {
    if (c->closed || c->end->fired()) co_return asio::error::not_connected;
    std::shared_ptr<asio::steady_timer> deadline;
    if (limit) deadline = closeAfter(c, *limit);
    co_await c->writeLock.async_send(error_code{}, asio::as_tuple(use_awaitable));
    error_code ec = asio::error::not_connected;
    if (!c->closed) {
        ec = co_await c->visit([&](auto& ws) -> awaitable<error_code> {
            ws.text(true);
            auto [wec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
            (void)n;
            co_return wec;
        });
    }
    c->writeLock.try_receive([](error_code) {});
    if (deadline) deadline->cancel();
    co_return ec;
}

void spawnChecked(asio::io_context& io, awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

// The dial: lookup, TCP, TLS and the upgrade, bounded by the handshake limit. `status` is the HTTP status when
// the relay answered the upgrade with something else.
awaitable<Error> dial(App& app, std::shared_ptr<Conn> c, const Endpoint& ep, const std::string& key, int& status) {
    c->dialTimer.expires_after(app.timing.handshake);
    c->dialTimer.async_wait([w = std::weak_ptr<Conn>(c)](error_code ec) {
        if (ec) return;
        if (auto conn = w.lock()) {
            conn->timedOut = true;
            conn->closeNow();
        }
    });
    auto interrupted = [&](const std::string& what, const error_code& ec) {
        if (c->timedOut) return Error(what + "i/o timeout");
        if (c->end->fired()) return Error(what + "context canceled");
        return Error(what + lowerFirst(ec.message()));
    };

    auto [rec, results] = co_await c->resolver.async_resolve(ep.host, ep.port, asio::as_tuple(use_awaitable));
    if (rec) {
        std::string what = "dial tcp: lookup " + ep.host + ": ";
        if (!c->timedOut && !c->end->fired() &&
            (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again ||
             rec == asio::error::no_data))
            co_return Error(what + "no such host");
        co_return interrupted(what, rec);
    }

    Error first;
    bool connected = false;
    for (const auto& entry : results) {
        if (c->closed) break;
        auto& sock = c->socket();
        error_code ec;
        if (sock.is_open()) sock.close(ec);
        auto [cec] = co_await sock.async_connect(entry.endpoint(), asio::as_tuple(use_awaitable));
        if (!cec) {
            connected = true;
            break;
        }
        if (!first) first = interrupted("dial tcp " + endpointText(entry.endpoint()) + ": connect: ", cec);
    }
    if (!connected) co_return first ? first : interrupted("dial tcp " + ep.hostHeader + ": ", asio::error::operation_aborted);
    {
        error_code ec;
        c->socket().set_option(tcp::no_delay(true), ec);
    }

    if (auto& tls = c->secure) {
        auto& stream = tls->next_layer();
        // SNI (never for an address literal), and the certificate must name the host we dialled.
        error_code notIp;
        asio::ip::make_address(ep.host, notIp);
        if (notIp) SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(ep.host));
        auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
        if (tec) co_return interrupted("tls: ", tec);
    }

    const std::string userAgent = "Korvane/" + std::string(version) + " (" + std::string(osName()) + ")";
    websocket::response_type res;
    res.result(0u);
    error_code hec = co_await c->visit([&](auto& ws) -> awaitable<error_code> {
        ws.set_option(websocket::stream_base::decorator([key, userAgent](websocket::request_type& req) {
            req.set(http::field::authorization, "Bearer " + key);
            req.set(http::field::user_agent, userAgent);
        }));
        websocket::stream_base::timeout t{};
        t.handshake_timeout = app.timing.handshake;  // also bounds a closing handshake
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        auto [ec] = co_await ws.async_handshake(res, ep.hostHeader, ep.target, asio::as_tuple(use_awaitable));
        co_return ec;
    });
    if (hec) {
        if (res.result_int() != 0 && !c->timedOut) {
            status = static_cast<int>(res.result_int());
            co_return Error("websocket: bad handshake");
        }
        co_return interrupted("websocket: ", hec);
    }
    c->features = parseFeatures(res[featuresHeader]);
    co_return Error();
}

// Tells the relay the pause flag now and at every change, for as long as the connection lasts.
awaitable<void> tellPause(App& app, std::shared_ptr<Conn> c) {
    std::optional<bool> told;
    for (;;) {
        bool paused = app.isPaused();
        if (told != paused) {
            if (co_await writeText(c, pausedMessage(paused), app.timing.ackWrite)) co_return;
            told = paused;
        }
        auto [order, endEc, sigEc] =
            co_await make_parallel_group(c->end->wait(), app.pauseChanged.async_receive(asio::deferred))
                .async_wait(wait_for_one(), use_awaitable);
        (void)endEc;
        if (order[0] == 0 || c->end->fired()) {
            // A change this connection didn't pass on is told by the next one.
            if (!sigEc) app.pauseChanged.try_send(error_code{});
            co_return;
        }
    }
}

// Tells the relay that this pairing was replaced by a new one, then closes the connection with a closing handshake,
// so the message is read before the connection ends; the whole within the ack write's limit.
awaitable<void> leavePairing(App& app, std::shared_ptr<Conn> c) {
    if (co_await writeText(c, R"({"type":"replaced"})", app.timing.ackWrite)) co_return;
    auto deadline = closeAfter(c, app.timing.ackWrite);
    co_await c->writeLock.async_send(error_code{}, asio::as_tuple(use_awaitable));
    if (!c->closed) {
        co_await c->visit([](auto& ws) -> awaitable<void> {
            co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
        });
    }
    c->writeLock.try_receive([](error_code) {});
    deadline->cancel();
}

// The keepalive task. `started` is the clock's time when the connection was made: the first tick comes one period
// later, and it is the first reference time of the sleep check.
awaitable<void> keepalive(App& app, std::shared_ptr<Conn> c, BootClock::time_point started) {
    const Timing& t = app.timing;
    RelayClock& clock = *t.clock;
    asio::steady_timer tick(app.io), wait(app.io);
    auto next = started + t.keepalive;
    auto ref = started;
    for (;;) {
        // The timer only says when to read the clock again; the clock says whether the tick is due.
        for (;;) {
            tick.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(clock.untilLook(next)));
            auto [order, endEc, sigEc, tickEc] =
                co_await make_parallel_group(c->end->wait(), app.reconnect.async_receive(asio::deferred),
                                             tick.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), use_awaitable);
            (void)endEc;
            (void)tickEc;
            if (order[0] == 0 || c->end->fired()) {
                // The signal belongs to whoever connects next.
                if (!sigEc) app.reconnect.try_send(error_code{});
                co_return;
            }
            if (!sigEc) {
                c->fail(errNewPairingKey);
                if (c->features.replaced) co_await leavePairing(app, c);
                c->closeNow();
                co_return;
            }
            if (clock.now() >= next) break;
        }
        auto tickAt = clock.now();
        if (tickAt - ref > t.sleepThreshold) {
            c->fail(Error("keepalive: woke from sleep"));
            c->closeNow();
            co_return;
        }
        if (auto ec = co_await writeText(c, "ping", std::nullopt)) {
            c->fail(Error(ec.message()));
            co_return;
        }
        // Counted from the tick, when the "ping" went out. A "pong" read before this time answers it, also one
        // read before the "ping" (it was kept); one read later is too late.
        auto answerBy = tickAt + t.pongWait;
        for (;;) {
            wait.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(clock.untilLook(answerBy)));
            auto [order, e1, waitEc, pongEc, readAt] =
                co_await make_parallel_group(c->end->wait(), wait.async_wait(asio::deferred),
                                             c->pong.async_receive(asio::deferred))
                    .async_wait(wait_for_one(), use_awaitable);
            (void)e1;
            (void)waitEc;
            if (order[0] == 0 || c->end->fired()) co_return;
            bool late = false;
            if (!pongEc) {
                if (readAt < answerBy) break;
                late = true;
            } else if (clock.now() >= answerBy) {
                // The wait is over, but a "pong" read in time may still sit in the signal.
                bool inTime = false;
                c->pong.try_receive([&](error_code ec, BootClock::time_point at) { inTime = !ec && at < answerBy; });
                if (inTime) break;
                late = true;
            }
            if (late) {
                c->fail(Error("keepalive: no answer"));
                c->closeNow();
                co_return;
            }
        }
        ref = tickAt;
        auto now = clock.now();
        next += t.keepalive;
        if (next < now) next = now;  // like a ticker: at most one overdue tick
    }
}

awaitable<Error> connect(App& app, std::shared_ptr<Context> parent) {
    auto cctx = parent->child();
    auto endpoint = relayEndpoint(app.server);
    auto key = app.config().Key;
    auto ep = parseEndpoint(endpoint);
    if (!ep) {
        cctx->cancel();
        co_return Error("malformed ws or wss URL");
    }

    // The last holder may be a job's reply on the output thread; the connection's I/O objects go on the network
    // thread all the same.
    auto& io = app.io;
    std::shared_ptr<Conn> c(new Conn(app.io, cctx, ep->tls), [&io](Conn* p) {
        asio::post(io, [owned = std::unique_ptr<Conn>(p)] {});
    });
    std::weak_ptr<Conn> weak = c;
    c->end = endSignal(app.io, cctx, [weak] {
        if (auto conn = weak.lock()) conn->closeNow();
    });

    int status = 0;
    Error err = co_await dial(app, c, *ep, key, status);
    c->dialTimer.cancel();
    if (err) {
        c->closeNow();
        cctx->cancel();
        if (status != 0) co_return Error::wrap("relay answered " + std::to_string(status) + ": " + err.text(), err);
        co_return err;
    }

    if (cctx->done()) {  // quit came while the dial finished: leave the state alone
        c->closeNow();
        co_return Error("context canceled");
    }
    c->visit([](auto& ws) { ws.read_message_max(readLimit); });
    // The run's name goes first, before any acknowledgement, so the relay knows whose memory answers a repeat.
    if (c->features.run && !app.run.empty()) (void)co_await writeText(c, helloMessage(app.run), app.timing.ackWrite);
    auto started = app.timing.clock->now();
    app.setRelay("connected", Error());
    logLine("relay: connected");
    spawnChecked(app.io, keepalive(app, c, started));
    if (c->features.paused) spawnChecked(app.io, tellPause(app, c));

    beast::flat_buffer buf;
    error_code rec;
    for (;;) {
        auto [ec, n] = co_await c->visit([&](auto& ws) { return ws.async_read(buf, asio::as_tuple(use_awaitable)); });
        (void)n;
        if (ec) {
            rec = ec;
            break;
        }
        std::string msg = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (msg == "pong") {
            c->pong.try_send(error_code{}, app.timing.clock->now());
            continue;
        }
        auto scan = decodeScan(msg);
        if (!scan) continue;
        auto ack = [c, id = scan->id, limit = app.timing.ackWrite](bool ok, const std::string& action,
                                                                    const std::string& error) {
            // Called on the output thread: the write itself happens on the network thread.
            asio::co_spawn(c->io, writeText(c, ackMessage(id, ok, action, error), limit), asio::detached);
        };
        // A repeated id is answered from memory (now, or when its job ends) and never queued again.
        if (!app.taken.take(scan->id, ack, app.timing.clock->now())) continue;
        Job job;
        job.id = scan->id;
        job.code = std::move(scan->code);
        if (scan->id.empty()) {
            job.reply = ack;
        } else {
            job.reply = [&app, id = scan->id](bool ok, const std::string& action, const std::string& error) {
                app.taken.finish(id, ok, action, error, app.timing.clock->now());
            };
        }
        // A scan once read always reaches the queue, but waiting for room (behind a delivery that hangs) must not
        // hold the connection: when it ends, the job goes on waiting by itself and its acknowledgement is dropped.
        auto queued = std::make_shared<asio::experimental::channel<void(error_code)>>(app.io, 1);
        app.jobs.async_send(error_code{}, std::move(job), [queued](error_code) { queued->try_send(error_code{}); });
        auto [order, qec, gec] = co_await make_parallel_group(queued->async_receive(asio::deferred),
                                                              c->gone.async_wait(asio::deferred))
                                     .async_wait(wait_for_one(), use_awaitable);
        (void)qec;
        (void)gec;
        if (order[0] == 1 || c->closed) {
            rec = asio::error::operation_aborted;
            break;
        }
    }

    Error result = c->slot ? c->slot : Error(rec.message());
    c->closeNow();
    cctx->cancel();
    co_return result;
}

awaitable<void> relayLoop(App& app, std::shared_ptr<Context> ctx) {
    const Timing& t = app.timing;
    RelayClock& clock = *t.clock;
    auto end = endSignal(app.io, ctx);
    asio::steady_timer timer(app.io);
    auto delay = t.backoffFirst;
    for (;;) {
        if (ctx->done()) co_return;
        app.setRelay("connecting", Error());
        auto start = clock.now();
        Error err = co_await connect(app, ctx);
        if (ctx->done()) co_return;
        if (err.is(errNewPairingKey)) {
            delay = t.backoffFirst;
            continue;
        }
        logLine("relay: " + err.text());
        app.setRelay("offline", friendly(err));
        auto waitFor = clock.now() - start > t.longLived ? t.backoffFirst : delay;
        auto until = clock.now() + waitFor;
        bool signalled = false;
        for (;;) {
            timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(clock.untilLook(until)));
            auto [order, endEc, sigEc, timerEc] =
                co_await make_parallel_group(end->wait(), app.reconnect.async_receive(asio::deferred),
                                             timer.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), use_awaitable);
            (void)endEc;
            (void)timerEc;
            if (order[0] == 0 || ctx->done()) co_return;
            signalled = !sigEc;
            if (signalled || clock.now() >= until) break;
        }
        if (signalled) {
            delay = t.backoffFirst;
            continue;
        }
        delay = std::min<std::chrono::milliseconds>(waitFor * 2, t.backoffMax);
    }
}

}  // namespace

std::string relayEndpoint(const std::string& server) {
    std::string url = server;
    if (auto pos = url.find("http"); pos != std::string::npos) url.replace(pos, 4, "ws");
    return url + "/tallyhop/api/ws";
}

Error friendly(const Error& err) {
    const std::string& text = err.text();
    auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
    // The refused handshake's own words: a bare "401" also turns up in addresses and ports of dial errors.
    if (has("relay answered 401:")) return Error("The relay didn't accept this computer's pairing key");
    if (has("no such host") || has("dial tcp") || has("connectex"))
        return Error("Can't reach " + std::string(relayHost) + ". Check the internet connection");
    if (has("keepalive")) return Error("The connection dropped. Reconnecting");
    return Error("Disconnected from the relay. Reconnecting");
}

std::optional<ScanMessage> decodeScan(std::string_view message) {
    auto v = parseJson(message);
    if (!v) return std::nullopt;
    std::string type;
    ScanMessage scan;
    if (!decodeObject(*v, {{"type", jsonText(type)}, {"id", jsonText(scan.id)}, {"code", jsonText(scan.code)}}))
        return std::nullopt;
    if (type != "scan") return std::nullopt;
    return scan;
}

std::string ackMessage(const std::string& id, bool ok, const std::string& action, const std::string& error) {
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
        header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name == "run") f.run = true;
        else if (name == "paused") f.paused = true;
        else if (name == "replaced") f.replaced = true;
    }
    return f;
}

std::string helloMessage(const std::string& run) {
    boost::json::object o;
    o["type"] = "hello";
    o["run"] = run;
    return writeJson(o);
}

std::string pausedMessage(bool paused) {
    boost::json::object o;
    o["type"] = "paused";
    o["paused"] = paused;
    return writeJson(o);
}

void startRelayLoop(App& app, const std::shared_ptr<Context>& ctx) { spawnChecked(app.io, relayLoop(app, ctx)); }

std::future<Error> startConnect(App& app, const std::shared_ptr<Context>& ctx) {
    return asio::co_spawn(app.io, connect(app, ctx), asio::use_future);
}
