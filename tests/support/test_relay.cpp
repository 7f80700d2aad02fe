#include "support/test_relay.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// One upgraded connection. `out`, `closeAfter` and `writing` belong to the relay's thread; `ended`
// and `closeCode` are shared with the test under the mutex in Impl.
struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::deque<std::pair<std::string, bool>> out;
    std::optional<int> closeAfter;  // a close frame to send once `out` is empty
    bool writing = false;
    bool ended = false;
    std::optional<int> closeCode;

    // Writes queued messages one at a time; the relay's writes never interleave.
    void queue(std::string msg, bool binary) {
        out.emplace_back(std::move(msg), binary);
        if (writing) return;
        // Set here and not in drain(), so a second call made before drain() has run doesn't start
        // a second writer; Beast allows one write at a time on a stream.
        writing = true;
        asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
    }
    // Messages already queued go out first: with two in `out`, drain() writes both and then the
    // close frame. If a drain is under way, it picks the code up when the queue is empty.
    void close(int code) {
        closeAfter = code;
        if (writing) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
    }
    static awaitable<void> drain(std::shared_ptr<Session> self) {
        while (!self->out.empty()) {
            // Moved into the coroutine's frame, because async_write only points at the bytes and
            // they must live until it completes.
            auto [msg, binary] = std::move(self->out.front());
            self->out.pop_front();
            self->ws.binary(binary);
            // The result is ignored: after a failure the loop just runs the queue empty, and the
            // read in serve() is what ends the session.
            co_await self->ws.async_write(asio::buffer(msg), asio::as_tuple(use_awaitable));
        }
        // Taken and cleared in one step, so one request sends one close frame.
        if (auto code = std::exchange(self->closeAfter, std::nullopt)) {
            websocket::close_reason reason(static_cast<std::uint16_t>(*code));
            co_await self->ws.async_close(reason, asio::as_tuple(use_awaitable));
        }
        self->writing = false;
    }
};

}  // namespace

struct TestRelay::Impl {
    // Declared first so that it is destroyed last, after the acceptor and the sockets held in the
    // lists below.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Guards the fields below, and `ended` and `closeCode` of each session.
    std::mutex mu;
    std::condition_variable cv;
    int refuse = 0;
    bool stalled = false;
    std::size_t stallFromN = 0;
    bool pong = true;
    bool paused = false;
    std::string features;
    std::size_t attempts = 0;
    std::vector<Handshake> handshakes;
    std::vector<std::shared_ptr<Session>> sessions;
    std::deque<std::string> messages;
    std::size_t pings = 0;
    std::vector<std::shared_ptr<tcp::socket>> stalledSockets;

    template <class Pred>
    bool waitFor(ms timeout, Pred pred) {
        // `pred` runs with `mu` held, so it may read the guarded fields but must not lock again.
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, pred);
    }

    awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
            if (ec) co_return;
            // Each socket gets its own coroutine, so a slow or stalled client doesn't hold up the
            // next accept.
            asio::co_spawn(io, serve(std::move(sock)), asio::detached);
        }
    }

    awaitable<void> serve(tcp::socket sock) {
        bool stallNow = false, pongNow = false;
        int refuseNow;
        std::string featuresNow;
        {
            std::lock_guard lock(mu);
            ++attempts;
            // Attempts count from 1 and this one is already included: with `stallFromN` at 2, the
            // first connection is served and the second and later ones stall. Zero turns the rule
            // off.
            stallNow = stalled || (stallFromN != 0 && attempts >= stallFromN);
            // Copied so that the lock is gone before the first co_await: held across a suspension,
            // it could block this same thread in another handler. A switch changed after this
            // point acts on later connections.
            refuseNow = refuse;
            featuresNow = features;
        }
        cv.notify_all();
        if (stallNow) {
            // Keeps the socket open and silent until the relay ends.
            auto s = std::make_shared<tcp::socket>(std::move(sock));
            {
                std::lock_guard lock(mu);
                // This reference keeps the socket open after the coroutine returns. A stalled
                // connection counts as an attempt but never as a handshake or a session.
                stalledSockets.push_back(s);
            }
            cv.notify_all();
            co_return;
        }

        beast::flat_buffer buf;
        http::request<http::string_body> req;
        // The request is read here and not by the WebSocket stream, so its headers can be recorded
        // and the upgrade refused with a plain HTTP answer.
        auto [rec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(use_awaitable));
        if (rec) co_return;
        {
            std::lock_guard lock(mu);
            // Refused requests are recorded as well, so handshake(i) and session i may belong to
            // different connections. A header the client didn't send gives an empty string.
            handshakes.push_back({std::string(req.target()), std::string(req[http::field::authorization]),
                                  std::string(req[http::field::user_agent]),
                                  std::string(req[http::field::sec_websocket_protocol]),
                                  std::string(req[http::field::sec_websocket_extensions])});
        }
        if (refuseNow != 0) {
            http::response<http::string_body> res{static_cast<http::status>(refuseNow), 11};
            res.body() = "refused\n";
            res.prepare_payload();
            co_await http::async_write(sock, res, asio::as_tuple(use_awaitable));
            error_code ec;
            sock.shutdown(tcp::socket::shutdown_both, ec);
            cv.notify_all();
            co_return;
        }

        auto session = std::make_shared<Session>(std::move(sock));
        if (!featuresNow.empty()) {
            // Must be set before async_accept, which builds and sends the upgrade response.
            session->ws.set_option(websocket::stream_base::decorator(
                [featuresNow](websocket::response_type& res) { res.set("Korvane-Relay-Features", featuresNow); }));
        }
        // `req` is handed over because it has already been taken off the socket; without it, the
        // stream would wait for another request.
        auto [aec] = co_await session->ws.async_accept(req, asio::as_tuple(use_awaitable));
        if (aec) co_return;
        {
            std::lock_guard lock(mu);
            sessions.push_back(session);
        }
        cv.notify_all();

        beast::flat_buffer in;
        asio::steady_timer idle(io);
        for (;;) {
            auto [ec, len] = co_await session->ws.async_read(in, asio::as_tuple(use_awaitable));
            // A finished close handshake, a reset and a local drop() all arrive here as errors.
            if (ec) break;
            std::string msg = beast::buffers_to_string(in.data());
            // async_read appends to the buffer, so without this "ping" followed by "a" would come
            // out as "pinga".
            in.consume(in.size());
            {
                std::lock_guard lock(mu);
                // Pings are counted and kept out of `messages`, so nextMessage() never returns
                // one. The answer is decided under the lock and queued after it is released.
                if (msg == "ping") {
                    ++pings;
                    pongNow = pong;
                } else {
                    messages.push_back(msg);
                    pongNow = false;
                }
            }
            cv.notify_all();
            if (msg == "ping" && pongNow) session->queue("pong", false);
            // A pause takes effect once the read under way has finished, so no message is half taken.
            for (;;) {
                {
                    std::lock_guard lock(mu);
                    if (!paused) break;
                }
                idle.expires_after(std::chrono::milliseconds(10));
                // Awaiting a timer instead of sleeping leaves the thread free for other
                // connections. Meanwhile unread bytes pile up in the socket's buffer until the
                // client's writes stall.
                co_await idle.async_wait(asio::as_tuple(use_awaitable));
            }
        }
        {
            std::lock_guard lock(mu);
            session->ended = true;
            // The code stays `none` when the connection broke without a close frame, and
            // `closeCode` is then left unset.
            if (session->ws.reason().code != websocket::close_code::none)
                session->closeCode = static_cast<int>(session->ws.reason().code);
        }
        cv.notify_all();
    }

    // A client sees its upgrade answered a moment before this side has recorded the session, so a test that sends as
    // soon as the client says it is connected waits for it here instead of sending to nobody.
    std::shared_ptr<Session> newest() {
        // For the test's thread only: waiting here on the relay's thread would block the coroutine
        // that records the session. After ten seconds without one it gives null, and send(),
        // closeWith() and drop() then do nothing. The session returned may already have ended.
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds{10}, [&] { return !sessions.empty(); });
        return sessions.empty() ? nullptr : sessions.back();
    }
};

TestRelay::TestRelay() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    // A small window (inherited by accepted sockets) lets a paused relay back up Korvane's writes quickly.
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Binding to port 0 let the system choose a free port, which is known only from here on.
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestRelay::~TestRelay() {
    // Open connections aren't waited for. The join comes before Impl is destroyed, so no handler
    // can still be using it.
    impl_->io.stop();
    impl_->thread.join();
}

// Zero goes back to accepting upgrades.
void TestRelay::refuseWith(int status) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse = status;
}
void TestRelay::stall(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->stalled = on;
}
void TestRelay::stallFrom(std::size_t n) {
    std::lock_guard lock(impl_->mu);
    impl_->stallFromN = n;
}
// Connections look at this after each message, and every 10 ms while paused, so reading resumes
// shortly after it is turned off.
void TestRelay::pauseReading(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->paused = on;
}
void TestRelay::advertise(const std::string& features) {
    std::lock_guard lock(impl_->mu);
    impl_->features = features;
}
void TestRelay::autoPong(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->pong = on;
}

std::size_t TestRelay::attempts() {
    std::lock_guard lock(impl_->mu);
    return impl_->attempts;
}
std::size_t TestRelay::connections() {
    std::lock_guard lock(impl_->mu);
    return impl_->sessions.size();
}
// Counts from the relay's start, not from the call: after two attempts, waiting for 2 returns at
// once and the next one is number 3. False means the time ran out.
bool TestRelay::waitAttempts(std::size_t n, ms timeout) {
    return impl_->waitFor(timeout, [&] { return impl_->attempts >= n; });
}
bool TestRelay::waitConnections(std::size_t n, ms timeout) {
    return impl_->waitFor(timeout, [&] { return impl_->sessions.size() >= n; });
}
// An index not reached yet gives an empty Handshake; nothing is waited for.
TestRelay::Handshake TestRelay::handshake(std::size_t i) {
    std::lock_guard lock(impl_->mu);
    return i < impl_->handshakes.size() ? impl_->handshakes[i] : Handshake{};
}

// Hands out each message once, in order of arrival; the connections share one queue.
std::optional<std::string> TestRelay::nextMessage(ms timeout) {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty(); })) return std::nullopt;
    std::string m = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return m;
}
std::size_t TestRelay::pings() {
    std::lock_guard lock(impl_->mu);
    return impl_->pings;
}
bool TestRelay::waitPings(std::size_t n, ms timeout) {
    return impl_->waitFor(timeout, [&] { return impl_->pings >= n; });
}

void TestRelay::send(const std::string& message, bool binary) {
    auto s = impl_->newest();
    if (!s) return;
    // The text is captured by copy, since this call may return before the handler runs.
    asio::post(impl_->io, [s, message, binary] { s->queue(message, binary); });
}

void TestRelay::closeWith(int code) {
    auto s = impl_->newest();
    if (!s) return;
    // Handlers posted from one thread run in order here, so messages sent before this call go out
    // ahead of the close frame.
    asio::post(impl_->io, [s, code] { s->close(code); });
}

// Sockets closed by dropStalled() stay in the list, so `n` counts them too.
bool TestRelay::waitStalled(std::size_t n, ms timeout) {
    return impl_->waitFor(timeout, [&] { return impl_->stalledSockets.size() >= n; });
}

void TestRelay::dropStalled() {
    std::vector<std::shared_ptr<tcp::socket>> socks;
    {
        std::lock_guard lock(impl_->mu);
        // Only the pointers are copied under the lock; closing is left to the relay's thread,
        // since an asio socket must not be used from two threads at once.
        socks = impl_->stalledSockets;
    }
    asio::post(impl_->io, [socks] {
        for (auto& s : socks) {
            error_code ec;
            s->close(ec);
        }
    });
}

void TestRelay::drop() {
    auto s = impl_->newest();
    if (!s) return;
    asio::post(impl_->io, [s] {
        error_code ec;
        // Closes the TCP socket under the WebSocket, so no close frame is sent. The pending read
        // in serve() then fails and marks the session as ended.
        beast::get_lowest_layer(s->ws).close(ec);
    });
}

// Sessions are numbered from 0 in the order their upgrades were recorded; one that doesn't exist
// yet is waited for as well.
bool TestRelay::waitEnded(std::size_t i, ms timeout) {
    return impl_->waitFor(timeout, [&] { return i < impl_->sessions.size() && impl_->sessions[i]->ended; });
}

// Also none while the session is still open, so call waitEnded(i) first to tell that from an end
// without a code.
std::optional<int> TestRelay::closeCode(std::size_t i) {
    std::lock_guard lock(impl_->mu);
    return i < impl_->sessions.size() ? impl_->sessions[i]->closeCode : std::nullopt;
}
