// The control server's request handling with raw bytes in: the real server from startUI, on a network thread of
// its own, gets each input on a fresh TCP connection. It must never crash, and must always answer and close once
// the client has finished sending.
//
// Two placeholders let inputs get past the host and token checks, which no fuzzer would guess: "@H" becomes the
// server's exact host ("127.0.0.1:<port>") and "@T" its token.
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "control/control_server.hpp"
#include "core/app.hpp"
#include "startup/startup.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Far above any answer's time here (the test route waits 1 ms, the header limit is 2 s): a connection still open
// then is a hang. An input takes well under a second alone, but 5 s was once exceeded on a machine loaded far
// beyond its cores, so the margin is wide; scripts/fuzz gives this target a per-input limit above it.
constexpr auto hangLimit = std::chrono::seconds{20};

// Answers every job at once, in place of the output loop, so the test route never waits on the desktop.
asio::awaitable<void> answerJobs(App& app) {
    for (;;) {
        auto [ec, job] = co_await app.jobs.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (job.reply) job.reply(true, "typed", "");
    }
}

struct Harness {
    std::string home, dir;
    std::unique_ptr<App> app;
    std::unique_ptr<UI> ui;
    std::string host;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread net;

    Harness() {
        // Settings changes flush the file to disk; memory-backed storage keeps that from setting the pace.
        char shm[] = "/dev/shm/korvane-server-fuzz-XXXXXX";
        char tmp[] = "/tmp/korvane-server-fuzz-XXXXXX";
        char* tmpl = ::mkdtemp(shm);
        if (!tmpl) tmpl = ::mkdtemp(tmp);
        if (!tmpl) std::abort();
        home = tmpl;
        dir = home + "/config";
        ::mkdir(dir.c_str(), 0700);
        // The uninstall and start-at-login routes touch files under $HOME; keep them in the scratch folder.
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        // The show route starts the browser tool: point it at nothing, so it fails quietly into the log.
        toolPaths.open = home + "/no-browser";
        setupLog(home);
        connectLayers();  // the routes reach the desktop as in the program

        app = newApp(Config{"AAAAAAAAAAAAAAAAAAAAAA", "type", "enter", false}, dir, "http://relay.test");
        app->timing.testWait = std::chrono::milliseconds{1};
        app->timing.readHeader = std::chrono::seconds{2};
        auto started = startUI(*app);
        if (started.err) {
            std::fprintf(stderr, "startUI: %s\n", started.err.text().c_str());
            std::abort();
        }
        ui = std::move(started.value);
        host = "127.0.0.1:" + std::to_string(ui->port);
        asio::co_spawn(app->io, answerJobs(*app), asio::detached);
        work.emplace(app->io.get_executor());
        net = std::thread([this] { app->io.run(); });
    }
};

Harness* current = nullptr;

// Lives until the process ends: the network thread keeps serving between inputs. Only the scratch folder is
// cleaned up at exit.
Harness& harness() {
    if (!current) {
        current = new Harness;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(current->home, ec);
        });
    }
    return *current;
}

std::string expand(std::string_view in, const Harness& h) {
    std::string out;
    out.reserve(in.size() + 64);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '@' && i + 1 < in.size() && (in[i + 1] == 'H' || in[i + 1] == 'T')) {
            out += in[i + 1] == 'H' ? h.host : h.ui->token;
            ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = harness();
    // The uninstall route removes the settings folder; every input starts with it in place.
    ::mkdir(h.dir.c_str(), 0700);
    const std::string request = expand(std::string_view(reinterpret_cast<const char*>(data), size), h);

    static asio::io_context io;
    io.restart();
    tcp::socket sock(io);
    std::string answer;
    bool closed = false;
    std::array<char, 16 * 1024> chunk;
    std::function<void(boost::system::error_code, std::size_t)> onRead = [&](boost::system::error_code rec,
                                                                             std::size_t n) {
        answer.append(chunk.data(), n);
        if (rec) {
            closed = true;
            return;
        }
        sock.async_read_some(asio::buffer(chunk), onRead);
    };
    // Everything runs asynchronously: libFuzzer's timer signal would break a blocking connect with EINTR.
    sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(h.ui->port)),
                       [&](boost::system::error_code ec) {
                           if (ec) {
                               std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
                               std::abort();
                           }
                           // Writing and reading run together: a long pipelined input may fill both directions.
                           asio::async_write(sock, asio::buffer(request), [&](boost::system::error_code, std::size_t) {
                               boost::system::error_code ignored;
                               sock.shutdown(tcp::socket::shutdown_send, ignored);
                           });
                           sock.async_read_some(asio::buffer(chunk), onRead);
                       });
    io.run_for(hangLimit);
    if (!closed) {
        std::fprintf(stderr, "server_fuzz: connection still open %llds after the request was sent\n",
                     static_cast<long long>(hangLimit.count()));
        std::abort();
    }
    // Whatever the server sends is an HTTP answer.
    if (!answer.empty() && answer.compare(0, 5, "HTTP/") != 0) std::abort();
    return 0;
}
