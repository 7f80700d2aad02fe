// The socket: parsing the endpoint, the dial (lookup, TCP, TLS, the upgrade) and bounded writes.
#include "client/connection.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "build_info.hpp"

namespace client {

// watch calls shared_from_this, so the signal must already be owned by a shared_ptr; hooking up in
// the constructor would throw. On cancellation `also` runs on the network thread, after the signal
// has fired.
std::shared_ptr<EndSignal> endSignal(asio::io_context& io, const std::shared_ptr<Context>& ctx,
                                     std::function<void()> also) {
    auto s = std::make_shared<EndSignal>(io);
    s->watch(ctx, std::move(also));
    return s;
}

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
    // A URL may go from the authority straight to a query or fragment: "?x=1" becomes "/?x=1", and
    // "#f", emptied by the line above, becomes "/".
    if (ep.target.empty() || ep.target[0] != '/') ep.target.insert(0, "/");
    // User info is cut before hostHeader is taken, so it isn't sent in the Host header. The last
    // '@' counts, as the user info may contain one itself.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    ep.hostHeader = authority;
    // An IPv6 literal has colons of its own, so its port is looked for only after the bracket:
    // "[::1]:8080" gives host "::1" and port "8080", while hostHeader keeps the brackets.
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
    // Also covers an authority that ends in a bare colon.
    if (ep.port.empty()) ep.port = ep.tls ? "443" : "80";
    if (!std::all_of(ep.port.begin(), ep.port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return ep;
}

namespace {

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
}  // namespace

// Closes the connection unless cancelled within `limit`: the bound on a write or a closing handshake.
std::shared_ptr<asio::steady_timer> closeAfter(const std::shared_ptr<Conn>& c, std::chrono::milliseconds limit) {
    // The caller has to hold the returned timer: destroying it cancels the wait, and with it the
    // limit. The handler holds only a weak pointer, so a pending deadline doesn't keep the
    // connection alive.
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
    // Started before the lock is taken, so time spent queueing behind another message counts
    // towards the limit.
    if (limit) deadline = closeAfter(c, *limit);
    // The channel has room for one token, so a second writer is suspended here until the first
    // takes its token back. Beast allows only one write at a time on a stream.
    co_await c->writeLock.async_send(error_code{}, asio::as_tuple(use_awaitable));
    error_code ec = asio::error::not_connected;
    // The connection may have been closed while this writer waited for its turn.
    if (!c->closed) {
        ec = co_await c->visit([&](auto& ws) -> awaitable<error_code> {
            ws.text(true);
            auto [wec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
            (void)n;
            co_return wec;
        });
    }
    // Done after a failed write too; a token left behind would block every later writer.
    c->writeLock.try_receive([](error_code) {});
    if (deadline) deadline->cancel();
    co_return ec;
}

// Rethrowing from the completion handler sends the exception out of the io_context's run call.
void spawnChecked(asio::io_context& io, awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}
// The dial: lookup, TCP, TLS and the upgrade, bounded by the handshake limit. `status` is the HTTP status when
// the relay answered the upgrade with something else.
awaitable<Error> dial(App& app, std::shared_ptr<Conn> c, const Endpoint& ep, const std::string& key, int& status) {
    // One timer spans all the steps below. It is still armed when dial returns, so the caller must
    // cancel it once connected, or it closes a live connection. `c->end` must be set before the
    // call, as the error texts read it.
    c->dialTimer.expires_after(app.timing.handshake);
    c->dialTimer.async_wait([w = std::weak_ptr<Conn>(c)](error_code ec) {
        if (ec) return;
        if (auto conn = w.lock()) {
            conn->timedOut = true;
            conn->closeNow();
        }
    });
    // Closing the socket makes the pending step fail with a mere cancellation error, so the reason
    // is taken from the flags first and from the error code only when neither is set.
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
        // async_connect opens a closed socket again, so without this check the loop would go on
        // dialling after closeNow.
        if (c->closed) break;
        auto& sock = c->socket();
        error_code ec;
        // A socket left open by a failed attempt keeps its address family; closed, it is reopened
        // to fit the next address, IPv4 or IPv6.
        if (sock.is_open()) sock.close(ec);
        auto [cec] = co_await sock.async_connect(entry.endpoint(), asio::as_tuple(use_awaitable));
        if (!cec) {
            connected = true;
            break;
        }
        // When every address fails, the error of the first one tried is reported.
        if (!first) first = interrupted("dial tcp " + endpointText(entry.endpoint()) + ": connect: ", cec);
    }
    // `first` is still empty when the connection was closed before any attempt was made.
    if (!connected) co_return first ? first : interrupted("dial tcp " + ep.hostHeader + ": ", asio::error::operation_aborted);
    {
        error_code ec;
        c->socket().set_option(tcp::no_delay(true), ec);
    }

    if (auto& tls = c->secure) {
        auto& stream = tls->next_layer();
        // SNI (never for an address literal), and the certificate must name the host we dialled.
        error_code notIp;
        // Parsed only for its error: success means the host is an address literal.
        asio::ip::make_address(ep.host, notIp);
        if (notIp) SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(ep.host));
        auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
        if (tec) co_return interrupted("tls: ", tec);
    }

    const std::string userAgent = "Korvane/" + std::string(version) + " (" + std::string(osName()) + ")";
    websocket::response_type res;
    // A fresh response has status 200, so zero marks that no answer has been read yet.
    res.result(0u);
    error_code hec = co_await c->visit([&](auto& ws) -> awaitable<error_code> {
        // The stream keeps the decorator, so the key and user agent are captured by value.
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
        // Non-zero means that an HTTP answer did arrive: a 401 sets `status` to 401. In the other
        // failures `status` is left as the caller set it.
        if (res.result_int() != 0 && !c->timedOut) {
            status = static_cast<int>(res.result_int());
            co_return Error("websocket: bad handshake");
        }
        co_return interrupted("websocket: ", hec);
    }
    // Without this header the lookup yields an empty string.
    c->features = parseFeatures(res[featuresHeader]);
    co_return Error();
}
}  // namespace client
