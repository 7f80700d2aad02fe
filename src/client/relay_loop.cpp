// The reconnect loop: one connection at a time from dial to end (`connect`, with its read loop), the back-off
// between them and the status the control page shows.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>

#include "base/log.hpp"
#include "build_info.hpp"
#include "client/connection.hpp"

using namespace client;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

// The read loop: answers each "pong" to the keepalive, queues each scan once and answers the relay's questions about
// ids, until the connection ends; returns the error that ended it.
awaitable<error_code> readScans(App& app, std::shared_ptr<Conn> c) {
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await c->visit([&](auto& ws) { return ws.async_read(buf, asio::as_tuple(use_awaitable)); });
        (void)n;
        if (ec) co_return ec;
        std::string msg = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (msg == "pong") {
            c->pong.try_send(error_code{}, app.timing.clock->now());
            continue;
        }
        auto limit = app.timing.ackWrite;
        auto write = [c, limit](std::string text) {
            asio::co_spawn(c->io, writeText(c, std::move(text), limit), asio::detached);
        };
        auto ackFor = [write](const std::string& id) {
            // Called on the output thread too: the write itself happens on the network thread.
            return [write, id](bool ok, const std::string& action, const std::string& error) {
                write(ackMessage(id, ok, action, error));
            };
        };
        if (auto asked = decodeQuestion(msg)) {
            // Answered from memory, never typed.
            switch (app.taken.ask(*asked, ackFor(*asked), app.timing.clock->now())) {
            case TakenScans::Asked::notTaken: write(questionAnswer("not-taken", *asked)); break;
            case TakenScans::Asked::unknown: write(questionAnswer("unknown", *asked)); break;
            case TakenScans::Asked::answered:
            case TakenScans::Asked::pending: break;
            }
            continue;
        }
        auto scan = decodeScan(msg);
        if (!scan) continue;
        auto ack = ackFor(scan->id);
        // A repeated id is answered from memory (now, or when its job ends) and never queued again; one the relay
        // was told was never taken is never typed.
        auto taken = app.taken.take(scan->id, ack, app.timing.clock->now());
        if (taken == TakenScans::Taken::closed) write(questionAnswer("not-taken", scan->id));
        if (taken != TakenScans::Taken::job) continue;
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
        if (order[0] == 1 || c->closed) co_return asio::error::operation_aborted;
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
    if (c->features.run && !app.run.empty())
        (void)co_await writeText(c, helloMessage(app.run, c->features.ask), app.timing.ackWrite);
    auto started = app.timing.clock->now();
    app.setRelay("connected", Error());
    logLine("relay: connected");
    spawnChecked(app.io, keepalive(app, c, started));
    if (c->features.paused) spawnChecked(app.io, tellPause(app, c));

    error_code rec = co_await readScans(app, c);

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

void startRelayLoop(App& app, const std::shared_ptr<Context>& ctx) { spawnChecked(app.io, relayLoop(app, ctx)); }

std::future<Error> startConnect(App& app, const std::shared_ptr<Context>& ctx) {
    return asio::co_spawn(app.io, connect(app, ctx), asio::use_future);
}

