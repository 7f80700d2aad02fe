// Delivery costs: dry-run jobs through the job queue and the output loop, and typing through a real tool run
// compared with a bare spawn-and-wait of the same tool.
//
//   cmake --preset release && cmake --build --preset release -j4 --target output_bench fake-tool
//   taskset -c 0 build/release/output_bench
//
// DryRunJobs reports jobs per second through the queue and the loop (items_per_second; taskset keeps all threads on
// one core); DryRunHandle the same jobs without the queue. TypeVsBareSpawn runs a delivery in mode "type" and a
// bare posix_spawn + waitpid of the same trivial tool alternately and reports both means and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "core/app.hpp"
#include "desktop/output.hpp"
#include "startup/startup.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;

// A settings folder for the log, removed afterwards; standard error goes to the null device meanwhile, since
// every job writes two log lines.
class Quiet {
public:
    Quiet() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
        setupLog(dir_);
        savedErr_ = ::dup(2);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~Quiet() {
        resetLog();
        ::dup2(savedErr_, 2);
        ::close(savedErr_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    int savedErr_ = -1;
};

// The App delivers through the desktop as in the program.
[[maybe_unused]] const bool layersConnected = (connectLayers(), true);

void DryRunJobs(benchmark::State& state) {
    const auto batch = static_cast<int>(state.range(0));
    Quiet quiet;
    dryRun = true;
    auto app = newApp(Config{}, quiet.dir(), "https://relay.test");
    auto work = asio::make_work_guard(app->io);
    std::thread network([&] { app->io.run(); });
    auto ctx = Context::make();
    std::thread loop([&] { app->outputLoop(ctx); });

    for (auto _ : state) {
        std::atomic<int> left{batch};
        std::promise<void> done;
        auto reply = [&](bool, const std::string&, const std::string&) {
            if (--left == 0) done.set_value();
        };
        // The producer waits while the queue is full, as the relay read loop does. The job is a named local: g++ 12
        // mishandles the lifetime of temporaries inside a co_await expression.
        asio::co_spawn(
            app->io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < batch; ++i) {
                    Job job{"id", "4006381333931", false, reply};
                    co_await app->jobs.async_send(boost::system::error_code{}, std::move(job), asio::use_awaitable);
                }
            },
            asio::detached);
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);

    ctx->cancel();
    loop.join();
    work.reset();
    app->io.stop();
    network.join();
    dryRun = false;
}
BENCHMARK(DryRunJobs)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same jobs handed to `handle` directly: the cost of handling without the queue.
void DryRunHandle(benchmark::State& state) {
    Quiet quiet;
    dryRun = true;
    auto app = newApp(Config{}, quiet.dir(), "https://relay.test");
    for (auto _ : state) app->handle(Job{"id", "4006381333931", false, [](bool, const std::string&, const std::string&) {}});
    state.SetItemsProcessed(state.iterations());
    dryRun = false;
}
BENCHMARK(DryRunHandle);

// The bare cost of starting the tool and waiting for it: no pipes, no descriptor hygiene, no output.
void bareSpawn(const std::string& tool, const std::string& script) {
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("-e"),
                            const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void TypeVsBareSpawn(benchmark::State& state) {
    // macOS's typing path (one osascript run per code) with the fake tool, on whatever system runs the benchmark.
    ToolPaths saved = toolPaths;
    const Desktop savedDesktop = activeDesktop;
    activeDesktop = Desktop::darwin;
    toolPaths.osascript = FAKE_TOOL;
    keySender = sendKeys;
    const std::string code = "4006381333931";
    const std::string script = "tell application \"System Events\"\nkeystroke \"" + code + "\"\nkey code 36\nend tell";
    using clock = std::chrono::steady_clock;
    clock::duration deliverTime{}, spawnTime{};
    for (auto _ : state) {
        auto t0 = clock::now();
        auto [action, err] = deliver(code, "type", AfterKey::enter);
        auto t1 = clock::now();
        bareSpawn(FAKE_TOOL, script);
        auto t2 = clock::now();
        if (err) state.SkipWithError(err.text().c_str());
        deliverTime += t1 - t0;
        spawnTime += t2 - t1;
    }
    auto us = [&](clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["deliver_us"] = us(deliverTime);
    state.counters["spawn_us"] = us(spawnTime);
    state.counters["ratio"] = us(deliverTime) / us(spawnTime);
    toolPaths = saved;
    activeDesktop = savedDesktop;
}
BENCHMARK(TypeVsBareSpawn)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
