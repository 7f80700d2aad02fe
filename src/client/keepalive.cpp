// What runs beside a connection's read loop: the keepalive with its sleep check and the pairing's replacement, and
// the pause flag told to the relay.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "client/connection.hpp"

namespace client {

using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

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
namespace {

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
}  // namespace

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
}  // namespace client
