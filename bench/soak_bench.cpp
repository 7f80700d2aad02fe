// The soak run: the real program (dry run) against the development relay, scans posted at a steady rate while the
// relay is killed and restarted at random moments. Reports scans sent, acknowledged, lost and duplicated, and the
// program's memory at the start and the end. Not part of the test run; see scripts/soak.
//
//   soak_bench [--seconds N] [--rate SCANS_PER_SECOND] [--drop-every MEAN_SECONDS] [--keep]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "control/control_server.hpp"
#include "control/instance.hpp"
#include "core/config.hpp"
#include "desktop/output.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t spawnTo(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
              const std::string& outFile) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        std::string name = s.substr(0, s.find('='));
        bool replaced = false;
        for (const auto& x : extraEnv) replaced = replaced || x.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(s);
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void killAndReap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One POST with Connection: close. `reached` tells whether the request was written whole before anything failed.
struct Posted {
    bool reached = false;
    int status = 0;  // 0: no answer
    std::string body;
};

Posted post(int port, const std::string& target, const std::string& body) {
    Posted p;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{15, 0};  // the relay waits 10 s for an acknowledgement
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return p;
    }
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return p;
    }
    p.reached = true;
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (resp.size() < 12 || resp.compare(0, 5, "HTTP/") != 0) return p;
    p.status = std::atoi(resp.substr(9, 3).c_str());
    if (auto e = resp.find("\r\n\r\n"); e != std::string::npos) p.body = resp.substr(e + 4);
    return p;
}

struct Memory {
    long hwmKb = -1, rssKb = -1;
};

Memory memoryOf(pid_t pid) {
    Memory m;
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) m.hwmKb = std::atol(line.c_str() + 6);
        if (line.rfind("VmRSS:", 0) == 0) m.rssKb = std::atol(line.c_str() + 6);
    }
    return m;
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Options {
    double seconds = 3600;
    double rate = 10;
    double dropEvery = 45;
    bool keep = false;
};

int usage() {
    std::cerr << "usage: soak_bench [--seconds N] [--rate SCANS_PER_SECOND] [--drop-every MEAN_SECONDS] [--keep]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::optional<double> {
            if (i + 1 >= argc) return std::nullopt;
            return std::atof(argv[++i]);
        };
        std::optional<double> v;
        if (a == "--seconds" && (v = next())) o.seconds = *v;
        else if (a == "--rate" && (v = next())) o.rate = *v;
        else if (a == "--drop-every" && (v = next())) o.dropEvery = *v;
        else if (a == "--keep") o.keep = true;
        else return usage();
    }
    if (o.seconds <= 0 || o.rate <= 0 || o.dropEvery <= 0) return usage();
    ::signal(SIGPIPE, SIG_IGN);

    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-soak-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    const int relayPort = freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(relayPort);

    std::mutex relayMu;
    pid_t relayPid = spawnTo(DEVRELAY_BIN, {"--listen", listen}, {}, dir + "/relay.log");
    auto relayUp = [&] { return post(relayPort, "/tallyhop/api/scan", "{}").status != 0; };
    if (relayPid <= 0 || !waitUntil(relayUp, 10s)) {
        std::cerr << "soak: the development relay did not start\n";
        return 1;
    }

    const pid_t korvane = spawnTo(KORVANE_BIN, {"--server", "http://" + listen, "--background"},
                                  {"KORVANE_DRY_RUN=1", "KORVANE_CONFIG_DIR=" + dir, "HOME=" + dir,
                                   "XDG_CONFIG_HOME=" + dir + "/xdg"},
                                  dir + "/korvane.out");
    Config cfg;
    if (korvane <= 0 || !waitUntil([&] {
            auto in = decodeInstance(readText(dir + "/instance.json"));
            return in && in->PID == korvane && decodeConfig(readText(dir + "/config.json"), cfg);
        }, 10s)) {
        std::cerr << "soak: Korvane did not start\n";
        killAndReap(relayPid);
        return 1;
    }
    auto scanBody = [&](const std::string& code) {
        boost::json::object b;
        b["key"] = cfg.Key;
        b["code"] = code;
        return writeJson(b);
    };
    if (!waitUntil([&] { return post(relayPort, "/tallyhop/api/scan", scanBody("warm-up")).status == 200; }, 10s)) {
        std::cerr << "soak: Korvane did not connect to the relay\n";
        killAndReap(korvane);
        killAndReap(relayPid);
        return 1;
    }
    const Memory start = memoryOf(korvane);
    std::printf("soak: %s, %.0f s at %.1f scans/s, a relay drop every %.0f s on average\n", dir.c_str(), o.seconds,
                o.rate, o.dropEvery);
    std::printf("soak: start memory VmHWM %ld kB, VmRSS %ld kB\n", start.hwmKb, start.rssKb);
    std::fflush(stdout);

    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::atomic<bool> running{true};
    std::atomic<int> drops{0};

    // Kills the relay at random moments and brings it back on the same port after a short outage.
    std::thread dropper([&] {
        std::mt19937_64 rng(std::random_device{}());
        std::exponential_distribution<double> gap(1.0 / o.dropEvery);
        std::uniform_int_distribution<int> outageMs(100, 2000);
        while (running) {
            auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng)));
            while (running && Clock::now() < at) std::this_thread::sleep_for(50ms);
            if (!running) break;
            {
                std::lock_guard lock(relayMu);
                killAndReap(relayPid);
                relayPid = -1;
            }
            ++drops;
            std::this_thread::sleep_for(std::chrono::milliseconds(outageMs(rng)));
            std::lock_guard lock(relayMu);
            relayPid = spawnTo(DEVRELAY_BIN, {"--listen", listen}, {}, dir + "/relay.log");
        }
    });

    // Codes by outcome; every code is unique.
    enum class Outcome { notSent, unacknowledged, ackOk, ackFailed };
    std::map<std::string, Outcome> outcomes;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    auto nextAt = Clock::now();
    auto nextReport = Clock::now() + 60s;
    long n = 0;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_until(nextAt);
        nextAt = std::max(nextAt + period, Clock::now());
        const std::string code = "soak-" + std::to_string(n++);
        Posted p = post(relayPort, "/tallyhop/api/scan", scanBody(code));
        Outcome out = Outcome::notSent;
        if (p.status == 200) {
            auto v = parseJson(p.body);
            bool ok = false;
            std::string type;
            std::optional<bool> okFlag;
            if (v && decodeObject(*v, {{"type", jsonText(type)}, {"ok", jsonFlag(okFlag)}}) && okFlag) ok = *okFlag;
            out = ok && type == "ack" ? Outcome::ackOk : Outcome::ackFailed;
        } else if (p.status == 404 || p.status == 400 || (!p.reached)) {
            out = Outcome::notSent;  // no computer connected, or no relay listening
        } else {
            out = Outcome::unacknowledged;  // 504, or the relay died while waiting for the acknowledgement
        }
        outcomes[code] = out;
        if (Clock::now() >= nextReport) {
            nextReport += 60s;
            Memory m = memoryOf(korvane);
            std::printf("soak: %.0f s, %ld scans posted, %d drops, VmRSS %ld kB\n",
                        std::chrono::duration<double>(Clock::now() - begin).count(), n, drops.load(), m.rssKb);
            std::fflush(stdout);
        }
    }
    running = false;
    dropper.join();
    const Memory end = memoryOf(korvane);
    const bool alive = ::kill(korvane, 0) == 0 && ::waitpid(korvane, nullptr, WNOHANG) == 0;
    std::this_thread::sleep_for(500ms);  // the last deliveries' log lines

    std::map<std::string, int> typed;
    {
        std::istringstream in(readText(dir + "/app.log"));
        const std::string mark = "DRY RUN typed ";
        for (std::string line; std::getline(in, line);) {
            auto p = line.find(mark);
            if (p == std::string::npos) continue;
            auto rest = line.substr(p + mark.size());
            ++typed[rest.substr(0, rest.rfind(", then "))];
        }
    }
    long sent = 0, ackOk = 0, ackFailed = 0, unacked = 0, unackedTyped = 0, lost = 0, duplicated = 0,
         typedUnsent = 0, notSent = 0;
    for (const auto& [code, out] : outcomes) {
        int times = typed.count(::quoted(code)) ? typed[::quoted(code)] : 0;
        if (times > 1) ++duplicated;
        switch (out) {
            case Outcome::notSent:
                ++notSent;
                if (times > 0) ++typedUnsent;
                break;
            case Outcome::unacknowledged:
                ++sent;
                ++unacked;
                if (times > 0) ++unackedTyped;
                break;
            case Outcome::ackOk:
                ++sent;
                ++ackOk;
                if (times == 0) ++lost;
                break;
            case Outcome::ackFailed:
                ++sent;
                ++ackFailed;
                break;
        }
    }

    std::printf("soak: %ld s, %d relay drops, Korvane %s\n",
                static_cast<long>(std::chrono::duration<double>(Clock::now() - begin).count()), drops.load(),
                alive ? "still running" : "DIED");
    std::printf("scans posted                         %ld\n", n);
    std::printf("  not sent (relay down or offline)   %ld\n", notSent);
    std::printf("scans sent                           %ld\n", sent);
    std::printf("  acknowledged ok                    %ld\n", ackOk);
    std::printf("  acknowledged with an error         %ld\n", ackFailed);
    std::printf("  unacknowledged (cut by a drop)     %ld, of which typed %ld\n", unacked, unackedTyped);
    std::printf("lost (acknowledged ok, not typed)    %ld\n", lost);
    std::printf("duplicated (typed more than once)    %ld\n", duplicated);
    std::printf("typed though never sent              %ld\n", typedUnsent);
    std::printf("memory at start  VmHWM %ld kB, VmRSS %ld kB\n", start.hwmKb, start.rssKb);
    std::printf("memory at end    VmHWM %ld kB, VmRSS %ld kB\n", end.hwmKb, end.rssKb);

    killAndReap(korvane);
    {
        std::lock_guard lock(relayMu);
        killAndReap(relayPid);
    }
    if (!o.keep) std::filesystem::remove_all(dir);
    return alive && lost == 0 && duplicated == 0 && typedUnsent == 0 && ackFailed == 0 ? 0 : 1;
}
