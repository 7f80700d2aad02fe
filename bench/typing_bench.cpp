// Typing speed and exactness on X11 into real windows: a private Xvfb with a Tk text widget, a GTK 3 text view and a
// Chromium text area (tests/browser/typing_target.py and targets.mjs; run scripts/setup first). For each window and
// each way of typing, codes go out one job at a time as scans do, and the benchmark reports the time per code from
// the start of its job (mean, median, 99th percentile, worst) and how many codes arrived exactly, in order.
//
//   cmake --preset release && cmake --build --preset release --target typing_bench
//   build/release/typing_bench                     # 1,000 EAN-13 codes with Enter per window, and the rest below
//   build/release/typing_bench --codes 200 --tool-codes 50 --targets gtk
//
// Ways of typing: Korvane's own (XTEST from inside the process, through deliver()), as it ships (no pause between
// key events) and paced at 1 ms a key as a USB scanner types (0.5 ms after each press and release), and one xdotool
// run per code (`type --delay D` for the code, then `key Return`) at the delays D given with --delays (default
// 12,6,3,1,0 ms). Korvane's ways run --codes (default 1,000) EAN-13 codes each, xdotool --tool-codes (default 200),
// and each then 50 codes in Latin, Greek, CJK and an emoji ("mixed"), which need keys the keyboard map lacks.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.hpp"
#include "base/process.hpp"
#include "desktop/linux/x11_keyboard.hpp"
#include "desktop/output.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A target window's process, spoken to one line at a time.
class Target {
public:
    Target(const std::string& kind, const std::string& display) : kind_(kind) {
        std::vector<std::string> args;
        if (kind == "chromium") args = {"/usr/bin/node", std::string(SOURCE_DIR) + "/tests/browser/targets.mjs", kind};
        else args = {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/browser/typing_target.py", kind};
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        ::posix_spawn_file_actions_init(&fa);
        ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env = currentEnvironment();
        env.push_back("DISPLAY=" + display);
        env.push_back("NO_AT_BRIDGE=1");  // GTK would look for an accessibility bus that Xvfb doesn't have
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ready_ = line(30s) == "ready";
    }
    ~Target() {
        ::close(to_);
        ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

    std::string text() {
        ask("text");
        std::string l = line(330s);
        boost::system::error_code ec;
        auto v = boost::json::parse(l, ec);
        if (ec || !v.is_string()) {
            std::fprintf(stderr, "%s window answered %s\n", kind_.c_str(), l.empty() ? "nothing" : l.c_str());
            return {};
        }
        return std::string(v.as_string());
    }
    void clear() {
        ask("clear");
        line(60s);
    }

private:
    void ask(const std::string& command) {
        std::string l = command + "\n";
        if (::write(to_, l.data(), l.size()) < 0) return;
    }
    std::string line(std::chrono::milliseconds limit) {
        auto end = clock_type::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
            pollfd p{from_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char b[65536];
            ssize_t n = ::read(from_, b, sizeof b);
            if (n <= 0) return "";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }

    std::string kind_;
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1;
    std::string buf_;
    bool ready_ = false;
};

// Length of the longest common subsequence: the codes that arrived exactly and in order.
std::size_t inOrder(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    std::vector<std::size_t> prev(got.size() + 1), cur(got.size() + 1);
    for (const auto& w : want) {
        for (std::size_t j = 1; j <= got.size(); ++j)
            cur[j] = w == got[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return prev[got.size()];
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

std::string ean13(int i) {
    // 12 digits from the counter and the check digit, so neighbours differ and a swapped key shows.
    char d[14];
    std::snprintf(d, sizeof d, "%012d", 400638133393 + i * 7919);
    int sum = 0;
    for (int k = 0; k < 12; ++k) sum += (d[k] - '0') * (k % 2 ? 3 : 1);
    d[12] = static_cast<char>('0' + (10 - sum % 10) % 10);
    d[13] = 0;
    return d;
}

std::vector<std::string> codeSet(const std::string& name, int n) {
    static const std::vector<std::string> words{"T1-é", "Ωμέγα", "漢字", "😀", "Ärger", "ψ-7", "中文-3", "ñ"};
    std::vector<std::string> codes;
    for (int i = 0; i < n; ++i) {
        if (name == "ean13") codes.push_back(ean13(i));
        else codes.push_back(std::to_string(i) + " " + words[static_cast<std::size_t>(i) % words.size()] + " " +
                             words[static_cast<std::size_t>(i * 3 + 1) % words.size()]);
    }
    return codes;
}

struct Row {
    std::string target, way, codes;
    std::size_t n = 0, exact = 0;
    double mean = 0, p50 = 0, p99 = 0, worst = 0;
};

Row run(Target& target, const std::string& kind, const std::string& way, int delayMs, const std::string& set, int n) {
    Row row{kind, way, set};
    auto codes = codeSet(set, n);
    row.n = codes.size();
    target.clear();
    std::vector<double> ms;
    for (const auto& code : codes) {
        auto t0 = clock_type::now();
        Error err;
        if (delayMs < 0) {
            x11::typingOptions.keyDelay = std::chrono::microseconds{-delayMs - 1};
            err = deliver(code, "type", AfterKey::enter).second;
        } else {
            std::string d = std::to_string(delayMs);
            RunOptions opts;
            opts.env = utf8Environment();
            RunResult r = runTool("/usr/bin/xdotool",
                                  {"type", "--clearmodifiers", "--delay", d, "--args", "1", "--", code, "key",
                                   "--clearmodifiers", "--delay", d, "Return"},
                                  opts);
            if (!r.ok) err = Error(r.output);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (err) std::fprintf(stderr, "%s %s: %s\n", kind.c_str(), way.c_str(), err.text().c_str());
    }
    // Wait until the window shows every code or stops changing for five seconds. A window may take far longer than
    // the typing to read a burst of a thousand codes; what counts is that every key arrives, in order.
    std::string want;
    for (const auto& c : codes) want += c + "\n";
    std::string got = target.text(), last;
    for (auto still = clock_type::now(); got != want && clock_type::now() - still < 5s;) {
        std::this_thread::sleep_for(100ms);
        last = got;
        got = target.text();
        if (got != last) still = clock_type::now();
    }
    row.exact = inOrder(codes, lines(got));
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    row.mean = sum / static_cast<double>(ms.size());
    row.p50 = ms[ms.size() / 2];
    row.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    row.worst = ms.back();
    return row;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string p; std::getline(ss, p, ',');)
        if (!p.empty()) out.push_back(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int codes = 1000, toolCodes = 200, mixed = 50;
    std::vector<std::string> targets{"tk", "gtk", "chromium"};
    std::vector<int> delays{12, 6, 3, 1, 0};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--codes") codes = std::stoi(v);
        else if (a == "--tool-codes") toolCodes = std::stoi(v);
        else if (a == "--mixed") mixed = std::stoi(v);
        else if (a == "--targets") targets = split(v);
        else if (a == "--delays") {
            delays.clear();
            for (auto& d : split(v)) delays.push_back(std::stoi(d));
        }
    }
    if (!Xvfb::installed()) {
        std::fprintf(stderr, "typing_bench needs Xvfb: run scripts/setup\n");
        return 1;
    }
    Xvfb server;
    if (server.display().empty()) return 1;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    activeDesktop = Desktop::xdg;
    initOutput();
    dryRun = false;

    std::printf("%-9s %-22s %-6s %6s %9s %8s %8s %8s %8s\n", "window", "typing", "codes", "n", "exact", "mean ms",
                "p50 ms", "p99 ms", "max ms");
    for (const auto& kind : targets) {
        Target target(kind, server.display());
        if (!target.ready()) {
            std::fprintf(stderr, "%s window didn't start\n", kind.c_str());
            continue;
        }
        // A negative delay is Korvane's own typing with a pause of (-delay - 1) µs after each key event.
        std::vector<std::tuple<std::string, int, std::string, int>> plan{
            {"korvane (XTEST)", -1, "ean13", codes},
            {"korvane (XTEST)", -1, "mixed", mixed},
            {"korvane, 1 ms a key", -501, "ean13", codes},
            {"korvane, 1 ms a key", -501, "mixed", mixed}};
        for (int d : delays) {
            std::string way = "xdotool --delay " + std::to_string(d);
            plan.emplace_back(way, d, "ean13", toolCodes);
            plan.emplace_back(way, d, "mixed", mixed);
        }
        for (const auto& [way, delay, set, n] : plan) {
            if (n <= 0) continue;
            Row r = run(target, kind, way, delay, set, n);
            std::printf("%-9s %-22s %-6s %6zu %4zu/%-4zu %8.2f %8.2f %8.2f %8.2f\n", r.target.c_str(), r.way.c_str(),
                        r.codes.c_str(), r.n, r.exact, r.n, r.mean, r.p50, r.p99, r.worst);
            std::fflush(stdout);
        }
    }
    return 0;
}
