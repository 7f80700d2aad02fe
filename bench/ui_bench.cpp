// The control server under load, and the cost of drawing the pairing QR code.
//
//   build/release/ui_bench [--seconds=N] [google-benchmark flags]
//
// Starts the real korvane binary with a temporary settings folder, finds its port and token in instance.json, and
// sends "GET /api/state" over keep-alive connections (1 and 4 at a time) for a few seconds each, printing requests
// per second and latency percentiles. Then runs the qrSVG micro-benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control_server.hpp"
#include "control/instance.hpp"
#include "control/qr.hpp"

// The POSIX process environment, which serverLoad copies so that the spawned program inherits it
// along with two extra variables.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Opens a blocking TCP connection to the loopback address and returns its descriptor, which the
// caller must close, or -1 when the connect is refused.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, so a small request leaves at once and its delay does not show
    // up in the latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one request and reads its whole answer; false on any failure or a status other than 200.
bool exchange(int fd, const std::string& request, std::string& buf) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    buf.clear();
    // Both values stay unset until the blank line after the headers has arrived, which may take
    // several reads; need is then the full length of the answer.
    std::size_t headerEnd = std::string::npos, need = 0;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = buf.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            auto cl = buf.find("Content-Length: ");
            if (cl == std::string::npos || cl > headerEnd) return false;
            // The 16 skips the text "Content-Length: " and the 4 skips the blank line. With
            // headerEnd at 100 and a length of 250, the answer is complete at 354 bytes.
            need = headerEnd + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        }
        if (buf.size() >= need) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
    }
}

// Result of one run; the figures stay 0 when no request succeeded.
struct Load {
    double perSecond = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
    long failures = 0;
};

// Gives each connection its own thread, which sends the next request only after the last answer is
// complete, so the rate reflects at most that many requests in flight.
Load run(int port, const std::string& request, int connections, std::chrono::milliseconds length) {
    // Sized before any thread starts, so the outer vector never moves and each thread can append
    // to its own inner vector without a lock.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    const auto end = Clock::now() + length;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            int fd = connectTo(port);
            if (fd < 0) {
                ++failures;
                return;
            }
            std::string buf;
            auto& mine = lat[static_cast<std::size_t>(c)];
            // Room for 1,048,576 samples up front keeps reallocation out of the loop until a
            // thread exceeds that count.
            mine.reserve(1 << 20);
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (!exchange(fd, request, buf)) {
                    // One failure ends this connection's loop, as the stream may be left in the
                    // middle of an answer; samples taken before it still count.
                    ++failures;
                    break;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    // The latency vectors may be read only after every thread has finished.
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    Load out;
    out.failures = failures;
    if (all.empty()) return out;
    std::sort(all.begin(), all.end());
    out.perSecond = static_cast<double>(all.size()) / std::chrono::duration<double>(length).count();
    out.p50 = all[all.size() / 2];
    // Percentiles are picked by index from the sorted samples: with 200 of them, p50 is element
    // 100 and p99 is element 198.
    out.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    out.max = all.back();
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int serverLoad(int seconds) {
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    const std::string dir = ::mkdtemp(tmpl);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("KORVANE_CONFIG_DIR=" + dir);
    env.push_back("KORVANE_DRY_RUN=1");
    // Pointers are taken only once env is complete, because growing it could move the strings they
    // point into.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Nothing listens on port 9: the relay stays offline and does not compete for the network thread.
    std::string bin = KORVANE_BIN, a1 = "--background", a2 = "--server", a3 = "http://127.0.0.1:9";
    char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", bin.c_str());
        return 1;
    }

    std::optional<Instance> in;
    // Polls up to 200 times, 50 ms apart, so the program gets about 10 seconds to start; a missing
    // or half-written file that does not decode just means another try.
    for (int i = 0; i < 200 && !in; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        in = decodeInstance(readFile(dir + "/instance.json"));
        if (in && in->Port == 0) in.reset();
    }
    if (!in) {
        std::fprintf(stderr, "korvane wrote no instance.json\n");
        ::kill(pid, SIGKILL);
        return 1;
    }
    const int port = static_cast<int>(in->Port);
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Token: " + in->Token + "\r\n\r\n";
    // One checked request before the load runs confirms the port and token, and its size, headers
    // included, goes into the report.
    std::string sample;
    int fd = connectTo(port);
    if (fd < 0 || !exchange(fd, request, sample)) {
        std::fprintf(stderr, "GET /api/state failed\n");
        ::kill(pid, SIGKILL);
        return 1;
    }
    ::close(fd);
    std::printf("GET /api/state: answer of %zu bytes, %d s per run, korvane pid %d\n", sample.size(), seconds,
                static_cast<int>(pid));
    for (int connections : {1, 4}) {
        Load l = run(port, request, connections, std::chrono::seconds(seconds));
        std::printf("  %d keep-alive connection%s: %8.0f requests/s  p50 %6.1f us  p99 %6.1f us  max %7.1f us%s\n",
                    connections, connections == 1 ? " " : "s", l.perSecond, l.p50, l.p99, l.max,
                    l.failures ? "  (failures!)" : "");
    }

    const std::string quit = "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Token: " + in->Token + "\r\nContent-Length: 0\r\n\r\n";
    fd = connectTo(port);
    if (fd >= 0) {
        (void)exchange(fd, quit, sample);
        ::close(fd);
    }
    // Waits for the process to exit before its settings folder is removed, so it cannot write
    // there afterwards.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
    return 0;
}

void BM_qrSVG(benchmark::State& state) {
    // Built outside the timed loop, so only qrSVG is measured.
    const std::string link =
        "https://korvane.example/tallyhop/scan/#pair=Zx-_09azAZqwertyuiopas&pc=" + queryEscape("Studio's Mac mini");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string svg = qrSVG(link);
        bytes = svg.size();
        benchmark::DoNotOptimize(svg);
    }
    state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_qrSVG);

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    // Collects everything except --seconds, which the benchmark library does not know; argv[0]
    // stays first, where Initialize expects the program name. A value of 0 or plain text becomes 1
    // second.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));
        else rest.push_back(argv[i]);
    }
    // A failed server run ends the program with its code, before the micro-benchmark.
    if (int rc = serverLoad(seconds)) return rc;
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
