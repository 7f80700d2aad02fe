// The relay client's one connection: the socket (plain or TLS) with its dial and writes, and the tasks that run
// beside its read loop (the keepalive, the pause flag). Shared by connection.cpp, keepalive.cpp and relay_loop.cpp;
// everything in it is touched on the network thread only.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "client/relay.hpp"
#include "core/app.hpp"

namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

inline constexpr std::size_t readLimit = 65'536;
inline constexpr auto aWhile = std::chrono::hours(24 * 365);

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
                                     std::function<void()> also = {});

struct Endpoint {
    bool tls = false;
    std::string host;        // without brackets
    std::string port;
    std::string hostHeader;  // the URL's own authority
    std::string target;
};

// A ws:// or wss:// URL's parts; none when it is malformed.
std::optional<Endpoint> parseEndpoint(const std::string& url);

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
std::shared_ptr<asio::steady_timer> closeAfter(const std::shared_ptr<Conn>& c, std::chrono::milliseconds limit);

// Writes one whole text message; a write that outlives `limit` closes the connection.
awaitable<error_code> writeText(std::shared_ptr<Conn> c, std::string text,
                                std::optional<std::chrono::milliseconds> limit);

// Runs a task on the network thread; an exception it lets out ends the program rather than vanish.
void spawnChecked(asio::io_context& io, awaitable<void> task);

// The dial: lookup, TCP, TLS and the upgrade, bounded by the handshake limit. `status` is the HTTP status when
// the relay answered the upgrade with something else.
awaitable<Error> dial(App& app, std::shared_ptr<Conn> c, const Endpoint& ep, const std::string& key, int& status);

// Tells the relay the pause flag now and at every change, for as long as the connection lasts.
awaitable<void> tellPause(App& app, std::shared_ptr<Conn> c);

// The keepalive task. `started` is the clock's time when the connection was made: the first tick comes one period
// later, and it is the first reference time of the sleep check.
awaitable<void> keepalive(App& app, std::shared_ptr<Conn> c, BootClock::time_point started);

}  // namespace client
