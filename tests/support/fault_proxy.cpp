#include "support/fault_proxy.hpp"

#include <boost/asio.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

struct Pair {
    Pair(asio::io_context& io, tcp::socket c) : client(std::move(c)), upstream(io) {}
    tcp::socket client, upstream;
    std::optional<std::size_t> budget;  // bytes from the relay still passed on before the cut
    FaultProxy::End how = FaultProxy::End::close;
    bool ended = false;

    // The first call decides how the client sees the end; `ended` turns later ones into nothing.
    // Closing both sockets also fails the other direction's pending read, so that coroutine leaves
    // its loop too.
    void finish(FaultProxy::End h) {
        if (ended) return;
        ended = true;
        error_code ec;
        // A zero linger makes the close below send RST; the shutdown sends FIN.
        if (h == FaultProxy::End::reset) client.set_option(asio::socket_base::linger(true, 0), ec);
        else client.shutdown(tcp::socket::shutdown_both, ec);
        client.close(ec);
        upstream.close(ec);
    }
};

}  // namespace

struct FaultProxy::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short upstreamPort = 0;
    std::thread thread;
    std::mutex mu;
    std::vector<std::shared_ptr<Pair>> pairs;  // touched on the proxy's thread, counted under `mu`

    awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
            if (ec) co_return;
            auto p = std::make_shared<Pair>(io, std::move(sock));
            auto [cec] = co_await p->upstream.async_connect({asio::ip::make_address("127.0.0.1"), upstreamPort},
                                                            asio::as_tuple(use_awaitable));
            // Dropping `p` here closes the client's socket, and the pair is never counted.
            if (cec) continue;
            {
                std::lock_guard lock(mu);
                // Pairs are never removed, so connections() counts ended ones too and newest() may
                // return one.
                pairs.push_back(p);
            }
            asio::co_spawn(io, up(p), asio::detached);
            asio::co_spawn(io, down(p), asio::detached);
        }
    }

    static awaitable<void> up(std::shared_ptr<Pair> p) {
        std::vector<char> buf(16 * 1024);
        for (;;) {
            auto [ec, n] = co_await p->client.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            // A read may have completed with data just before finish() ran, so the flag is checked
            // as well as the error.
            if (ec || p->ended) break;
            auto [wec, w] = co_await asio::async_write(p->upstream, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
            if (wec) break;
        }
        p->finish(End::close);
    }

    static awaitable<void> down(std::shared_ptr<Pair> p) {
        std::vector<char> buf(16 * 1024);
        for (;;) {
            auto [ec, n] = co_await p->upstream.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            if (ec || p->ended) break;
            // With a budget of 10 and a read of 4096 bytes, 10 go on, the rest is dropped and the
            // pair ends as `how`. A budget of 0 ends the pair at the next upstream bytes, not at
            // once.
            std::size_t pass = p->budget ? std::min(n, *p->budget) : n;
            auto [wec, w] = co_await asio::async_write(p->client, asio::buffer(buf.data(), pass), asio::as_tuple(use_awaitable));
            if (wec) break;
            if (p->budget) {
                *p->budget -= pass;
                if (*p->budget == 0) {
                    p->finish(p->how);
                    co_return;
                }
            }
        }
        p->finish(End::close);
    }

    std::shared_ptr<Pair> newest() {
        std::lock_guard lock(mu);
        return pairs.empty() ? nullptr : pairs.back();
    }
};

FaultProxy::FaultProxy(unsigned short upstreamPort) : impl_(std::make_unique<Impl>()) {
    impl_->upstreamPort = upstreamPort;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when it has no work.
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FaultProxy::~FaultProxy() {
    impl_->io.stop();
    impl_->thread.join();
}

void FaultProxy::cutAfter(std::size_t bytes, End how) {
    auto p = impl_->newest();
    if (!p) return;
    // Posted, so the budget is in place before the proxy's next read completes on its own thread.
    std::promise<void> set;
    asio::post(impl_->io, [p, bytes, how, &set] {
        p->budget = bytes;
        p->how = how;
        set.set_value();
    });
    set.get_future().wait();
}

void FaultProxy::end(End how) {
    auto p = impl_->newest();
    if (!p) return;
    // Not waited for: this may return before the sockets are closed.
    asio::post(impl_->io, [p, how] { p->finish(how); });
}

std::size_t FaultProxy::connections() {
    std::lock_guard lock(impl_->mu);
    return impl_->pairs.size();
}
