// Scan round trip through the real program in dry run, against a relay in this process.
//
//   build/release/relay_bench [scans]        (default 10000)
//
// Measures: the relay's WebSocket echo round trip with a trivial client on a thread of its own (the floor), the
// round trip of one scan at a time (relay sends, Korvane types in dry run and acknowledges), and a burst of scans
// sent at once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

namespace {

std::string scanMessage(std::size_t i) {
    return R"({"type":"scan","id":")" + std::to_string(i) + R"(","code":"4006381333931"})";
}

// The id of an acknowledgement; empty for anything else.
std::string ackId(const std::string& msg) {
    if (msg.find(R"("type":"ack")") == std::string::npos) return "";
    auto p = msg.find(R"("id":")");
    if (p == std::string::npos) return "";
    p += 6;
    return msg.substr(p, msg.find('"', p) - p);
}

struct Stats {
    double median_us, p99_us;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Reads until the acknowledgement with `id`, answering "ping" on the way.
awaitable<bool> awaitAck(Ws& ws, const std::string& id) {
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(use_awaitable));
        if (ec) co_return false;
        std::string msg = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (msg == "ping") {
            co_await ws.async_write(asio::buffer(std::string("pong")), asio::as_tuple(use_awaitable));
            continue;
        }
        if (ackId(msg) == id) co_return true;
    }
}

struct Relay {
    asio::io_context& io;
    tcp::acceptor acceptor;
    std::promise<std::shared_ptr<Ws>> korvane;

    explicit Relay(asio::io_context& io) : io(io), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

    awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
            if (ec) co_return;
            sock.set_option(tcp::no_delay(true));
            asio::co_spawn(io, serve(std::move(sock)), asio::detached);
        }
    }

    awaitable<void> serve(tcp::socket sock) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        auto ws = std::make_shared<Ws>(std::move(sock));
        auto [aec] = co_await ws->async_accept(req, asio::as_tuple(use_awaitable));
        if (aec) co_return;
        if (req.target() == "/tallyhop/api/ws") {
            korvane.set_value(ws);
            co_return;
        }
        // Anything else echoes: the floor.
        beast::flat_buffer in;
        for (;;) {
            auto [rec, len] = co_await ws->async_read(in, asio::as_tuple(use_awaitable));
            if (rec) co_return;
            ws->text(true);
            auto [wec, wn] = co_await ws->async_write(in.data(), asio::as_tuple(use_awaitable));
            if (wec) co_return;
            in.consume(in.size());
        }
    }
};

awaitable<std::vector<double>> echoRun(asio::io_context& io, unsigned short port, std::size_t count) {
    Ws ws(io);
    co_await beast::get_lowest_layer(ws).async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/echo", use_awaitable);
    std::vector<double> rtt;
    beast::flat_buffer buf;
    for (std::size_t i = 0; i < count; ++i) {
        std::string msg = scanMessage(i);
        auto t0 = Clock::now();
        co_await ws.async_write(asio::buffer(msg), use_awaitable);
        co_await ws.async_read(buf, use_awaitable);
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        buf.consume(buf.size());
    }
    co_return rtt;
}

awaitable<std::vector<double>> sequentialRun(std::shared_ptr<Ws> ws, std::size_t count) {
    std::vector<double> rtt;
    ws->text(true);
    for (std::size_t i = 0; i < count; ++i) {
        std::string msg = scanMessage(i);
        auto t0 = Clock::now();
        co_await ws->async_write(asio::buffer(msg), use_awaitable);
        if (!co_await awaitAck(*ws, std::to_string(i))) throw std::runtime_error("connection ended");
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return rtt;
}

struct Burst {
    double seconds = 0;
    std::size_t acked = 0;
    bool inOrder = true;
};

awaitable<void> burstWriter(std::shared_ptr<Ws> ws, std::size_t first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::string msg = scanMessage(first + i);
        co_await ws->async_write(asio::buffer(msg), use_awaitable);
    }
}

awaitable<Burst> burstRun(asio::io_context& io, std::shared_ptr<Ws> ws, std::size_t first, std::size_t count) {
    Burst b;
    auto t0 = Clock::now();
    asio::co_spawn(io, burstWriter(ws, first, count), asio::detached);
    beast::flat_buffer buf;
    std::size_t want = first;
    while (b.acked < count) {
        auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(use_awaitable));
        if (ec) break;
        std::string msg = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        std::string id = ackId(msg);
        if (id.empty()) continue;
        if (id != std::to_string(want)) b.inOrder = false;
        ++want;
        ++b.acked;
    }
    b.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    co_return b;
}

pid_t startKorvane(unsigned short port, const std::string& dir) {
    std::string server = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args{KORVANE_BIN, "--server", server, "--background"};
    std::vector<std::string> env{"KORVANE_DRY_RUN=1", "KORVANE_CONFIG_DIR=" + dir, "HOME=" + dir,
                                 "XDG_CONFIG_HOME=" + dir + "/xdg"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // the log stays in app.log
    pid_t pid = -1;
    if (posix_spawn(&pid, KORVANE_BIN, &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

template <class T>
T run(asio::io_context& io, awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    return f.get();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = argc > 1 ? std::stoul(argv[1]) : 10'000;
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread net([&] { io.run(); });
    Relay relay(io);
    unsigned short port = relay.acceptor.local_endpoint().port();
    asio::co_spawn(io, relay.accept(), asio::detached);

    // The floor: a trivial client that, like Korvane, runs on a thread of its own, so each round trip crosses
    // threads as a scan does; the same client on the relay's own thread is shown beside it.
    asio::io_context clientIo;
    auto clientWork = asio::make_work_guard(clientIo);
    std::thread client([&] { clientIo.run(); });
    auto echo = stats(run(clientIo, echoRun(clientIo, port, count)));
    clientWork.reset();
    client.join();
    auto echoSameThread = stats(run(io, echoRun(io, port, count)));

    pid_t pid = startKorvane(port, dir);
    if (pid < 0) {
        std::cerr << "can't start " << KORVANE_BIN << "\n";
        return 1;
    }
    auto fut = relay.korvane.get_future();
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::cerr << "Korvane did not connect\n";
        ::kill(pid, SIGKILL);
        return 1;
    }
    auto ws = fut.get();
    run(io, sequentialRun(ws, 200));  // warm-up
    auto seq = stats(run(io, sequentialRun(ws, count)));
    auto burst = run(io, burstRun(io, ws, 1'000'000, count));

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    io.stop();
    net.join();
    std::filesystem::remove_all(dir);

    std::printf("echo floor      %zu round trips: median %.1f us, p99 %.1f us (client on its own thread)\n", count,
                echo.median_us, echo.p99_us);
    std::printf("echo, one thread %zu round trips: median %.1f us, p99 %.1f us (client on the relay's thread)\n", count,
                echoSameThread.median_us, echoSameThread.p99_us);
    std::printf("scan round trip %zu sequential:  median %.1f us, p99 %.1f us (median %.2fx the floor)\n", count,
                seq.median_us, seq.p99_us, seq.median_us / echo.median_us);
    std::printf("burst           %zu scans: %zu acknowledged, %s, %.3f s, %.0f scans/s\n", count, burst.acked,
                burst.inOrder ? "in order" : "OUT OF ORDER", burst.seconds, burst.acked / burst.seconds);
    bool ok = burst.acked == count && burst.inOrder;
    return ok ? 0 : 1;
}
