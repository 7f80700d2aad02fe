// End-to-end: the real binary started as a user, launchd or the bundle would start it, with a temporary HOME and
// settings folder, a relay address where nothing answers, and a fake browser that records what it was asked to open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "build_info.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Loopback keeps the copies under test off the network. A copy that gets past its settings logs a
// line with "relay: " while trying this address, which the two-copies test waits for.
const std::string relayNowhere = "http://127.0.0.1:9";
#ifdef __APPLE__
const std::string uninstallMessage =
    "Removed the login item and settings. Drag Korvane from Applications to the Trash to finish.\n";
#else
// Compared with the whole of standard output, so the path must be spelled exactly as the program
// prints it. canonical() resolves symlinks and throws if the binary doesn't exist, which here
// happens before any test runs.
const std::string uninstallMessage = "Removed the login item and settings. Delete " +
                                     fs::canonical(KORVANE_BIN).string() + " to finish.\n";
#endif

std::string readFile(const fs::path& p) { return readText(p.string()); }
void writeFile(const fs::path& p, const std::string& text) { writeText(p.string(), text); }

// A final newline adds no empty element: "a\nb\n" gives two lines and empty text gives none.
// Callers rely on this when they count lines or test for empty().
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A live process; zombies (a detached copy whose reaper is slow) count as gone.
bool alive(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain ") ", so the last match is the
    // one that ends it. In "42 (korvane) S 1" the match is at 11 and the state letter at 13. Text
    // without a match counts as no process.
    auto close = stat.rfind(") ");
    if (close == std::string::npos) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Arguments in this file each end with a NUL byte. For "a\0--daemon\0" the loop takes 0 to 1, then
// 2 to 10, and stops at 11, the size. An empty argument is kept as an empty string.
std::vector<std::string> cmdline(pid_t pid) {
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < raw.size();) {
        auto end = raw.find('\0', pos);
        if (end == std::string::npos) end = raw.size();
        out.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

struct HttpReply {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 exchange with the control server, "Connection: close", bounded by 5 s.
std::optional<HttpReply> http(int port, const std::string& method, const std::string& route, const std::string& token) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // The limit applies to each blocking call. A server that accepts but stays silent makes recv
    // return -1 after 5 s, which ends the read loop below.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives no reply instead of a test failure, so announced() can call this
    // again and again while a copy is still starting.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string req = method + " " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Token: " + token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A partial send counts as a failure. MSG_NOSIGNAL turns a peer that has already closed into
    // an error return; a SIGPIPE would end the whole test program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string raw;
    char buf[4096];
    // Reads until the server closes, which is why the request asks for "Connection: close":
    // Content-Length in the reply is not looked at. A timeout also ends the loop, and what arrived
    // by then is judged below.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto headEnd = raw.find("\r\n\r\n");
    // rfind with position 0 is a "starts with" test. A reply without a complete header block is
    // treated like no reply.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return std::nullopt;
    HttpReply r;
    // "HTTP/1.1 " is 9 characters long, so atoi starts at the status code and stops at the space
    // after it: "HTTP/1.1 200 OK" gives 200.
    r.status = std::atoi(raw.c_str() + 9);
    // The body is taken as it came, with no decoding of chunks, so comparing it with a version
    // string needs a server that sends it plain.
    r.body = raw.substr(headEnd + 4);
    return r;
}

// What a running copy writes to instance.json. The port and token together are what a caller needs
// to reach its control server, as http() and url() do.
struct InstanceFile {
    int port = 0;
    std::string token;
    long long pid = 0;
};

// Gives none for an empty, half-written or incomplete file and doesn't throw, because tests poll
// the file while a copy may be writing it. Tests that dereference the result directly count on the
// file being whole by then.
std::optional<InstanceFile> readInstance(const fs::path& file) {
    std::string text = readFile(file);
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    auto port = o.if_contains("port");
    auto token = o.if_contains("token");
    auto pid = o.if_contains("pid");
    if (!port || !token || !pid || !port->is_int64() || !token->is_string() || !pid->is_int64()) return std::nullopt;
    return InstanceFile{static_cast<int>(port->as_int64()), std::string(token->as_string()), pid->as_int64()};
}

// Stands in for a copy that left instance.json behind, answering every connection with `reply`.
class FakeCopy {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reports. The
    // thread starts last, once the socket listens and `port` is set, so serve() never sees a
    // half-built object.
    explicit FakeCopy(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread must have ended before the socket closes, or serve() could
    // poll a descriptor number that has been closed or reused. An idle thread notices the flag
    // within about 20 ms.
    ~FakeCopy() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Locked because serve() writes the string on its own thread. Empty when no request has
    // arrived yet.
    std::string firstRequest() {
        std::lock_guard l(mu_);
        return first_;
    }
    int port = 0;

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[2048];
            pollfd pc{c, POLLIN, 0};
            // Reads up to the end of the headers, or until the client closes or sends nothing for
            // 2 s, and then answers in any case. Taking in the request first matters: closing a
            // TCP socket with unread data can reset the connection and lose the reply.
            while (req.find("\r\n\r\n") == std::string::npos && ::poll(&pc, 1, 2000) > 0) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard l(mu_);
                // Later requests are answered but not stored, so the test sees what the program
                // asked first.
                if (first_.empty()) first_ = req;
            }
            ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::string reply_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::string first_;
};

// A process ended by a signal has 128 plus the signal number as its status, as in a shell.
struct Ran {
    std::optional<int> status;  // none when it didn't end in time
    std::string out, err;
};

// Gives each test its own folder, environment and set of child processes. Every process a test
// starts through start() is reaped by finish() or killed in TearDown, so nothing carries over to
// the next test.
class RolesTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = root / "home";
        fs::create_directory(home);
        // Only named here, not created. Tests that put files in it before the first start must
        // create it themselves.
        cfgDir = root / "settings";
        instanceFile = cfgDir / "instance.json";
#ifdef __APPLE__
        agent = home / "Library" / "LaunchAgents" / "net.velmora.app.plist";
#else
        agent = home / ".config" / "autostart" / "korvane.desktop";
#endif
        opened = root / "opened.txt";
        // The browser the window is opened with: it only records the address.
        fs::path browser = root / "browser.sh";
        // Appends one line for each call, so opening the window twice shows up as two addresses
        // and fails the tests that expect exactly one.
        writeFile(browser, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        // This is the whole environment of the started processes, since nothing is inherited from
        // the test program. A test can change it, but only before it calls start().
        env = {
            {"HOME", home.string()},
            {"KORVANE_CONFIG_DIR", cfgDir.string()},
            {"KORVANE_DRY_RUN", "1"},
            {"PATH", "/usr/bin:/bin"},
            {"BROWSER", browser.string()},
        };
        // Sanitizer settings are the exception: they are handed on when set, so an instrumented
        // binary runs with the same options as the tests.
        for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(pass)) env[pass] = v;
    }

    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Detached copies aren't our children; they run a binary inside this test's folder.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // Many entries in /proc aren't processes, belong to other users or vanish during the
            // loop. Their link can't be read, and the error code lets them be skipped without
            // throwing.
            std::error_code ec;
            auto exe = fs::read_symlink(entry.path() / "exe", ec).string();
            // The added "/" keeps a folder such as /tmp/a1 from matching /tmp/a10. The check also
            // comes before stoi for a reason: "self" has a readable link too, but it names the
            // test program, which is outside this folder, so only numeric names get converted.
            if (!ec && exe.rfind(root.string() + "/", 0) == 0) ::kill(std::stoi(entry.path().filename()), SIGKILL);
        }
    }

    // Starts `bin` with `args`; standard output and error go to files read by finish().
    pid_t start(const std::string& bin, std::vector<std::string> args) {
        // Each start gets its own pair of files, such as out0 and err0, so copies that run side by
        // side don't mix their output, and a test can read it while they still run.
        int n = counter_++;
        outs_[n] = {root / ("out" + std::to_string(n)), root / ("err" + std::to_string(n))};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outs_[n].first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, outs_[n].second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Closes everything above standard error, so a copy, or one it detaches, can't hold on to
        // descriptors of the test program.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        args.insert(args.begin(), bin);
        // These hold pointers into `args` and `envStrings`, so both vectors must be complete
        // before the pointers are taken and stay unchanged until posix_spawn returns. That is why
        // the program name is inserted first.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns the error number itself, so the message is built from `rc` and not
        // from errno.
        EXPECT_EQ(rc, 0) << "spawn " << bin << ": " << std::strerror(rc);
        if (rc != 0) return -1;
        children_.push_back(pid);
        pidOut_[pid] = n;
        return pid;
    }

    // Waits for `pid` to end; its exit status (or none after the wait) with what it wrote.
    Ran finish(pid_t pid) {
        Ran r;
        int status = 0;
        // Polls with WNOHANG so that a process that hangs leaves `status` empty and fails the
        // test, where a blocking wait would stop the whole run.
        bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (ended) {
            // Once reaped, the number may be given to an unrelated process, so it must leave the
            // list that TearDown kills. A process that didn't end in time stays listed and is
            // killed there.
            std::erase(children_, pid);
            // A copy ended by SIGKILL, signal 9, gives 137.
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        auto [out, err] = outs_[pidOut_[pid]];
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    Ran run(const std::string& bin, const std::vector<std::string>& args) { return finish(start(bin, args)); }

    // The number of `pid`'s output files; whether it is a child not yet waited for; and forgetting one that was.
    int pidOut(pid_t pid) { return pidOut_[pid]; }
    bool isChild(pid_t pid) const { return std::find(children_.begin(), children_.end(), pid) != children_.end(); }
    void forget(pid_t pid) { std::erase(children_, pid); }

    // The instance that `pid` (any process when 0) announces, once its control server answers the ping.
    std::optional<InstanceFile> announced(long long pid = 0) {
        std::optional<InstanceFile> found;
        eventually([&] {
            auto in = readInstance(instanceFile);
            // The file may still be that of an earlier copy, for example one that is being
            // replaced, so a caller waiting for a certain process passes its pid. The file is read
            // afresh at each try.
            if (!in || (pid != 0 && in->pid != pid)) return false;
            // The file alone proves nothing, since a killed copy leaves it behind. Only an answer
            // to its own token on its own port shows that the copy is up.
            auto ping = http(in->port, "GET", "/api/ping", in->token);
            if (!ping || ping->status != 200) return false;
            found = in;
            return true;
        });
        return found;
    }

    std::vector<std::string> openedAddresses() { return lines(readFile(opened)); }

    // The exact address the program is expected to hand to the browser, compared as a whole
    // string.
    static std::string url(const InstanceFile& in) {
        return "http://127.0.0.1:" + std::to_string(in.port) + "/?t=" + in.token;
    }

    // The content doesn't matter: the uninstall tests only check that the file is gone afterwards.
    void makeAgentFile() {
        fs::create_directories(agent.parent_path());
        writeFile(agent, "<plist/>\n");
    }

    TempDir tmp;  // removed after TearDown has ended every process
    // Initialised from `tmp`, so it must be declared after it.
    fs::path root = tmp.path;
    fs::path home, cfgDir, instanceFile, agent, opened;
    std::map<std::string, std::string> env;

private:
    std::vector<pid_t> children_;
    int counter_ = 0;
    std::map<int, std::pair<fs::path, fs::path>> outs_;
    std::map<pid_t, int> pidOut_;
};

// Matched against a whole line without its newline, so nothing may precede the date or follow
// "starting".
const char* startLinePattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Korvane .* starting";

}  // namespace

TEST_F(RolesTest, TerminalStartRunsOpensTheWindowAndQuitRemovesTheInstanceFile) {
    pid_t pid = start(KORVANE_BIN, {"--server", relayNowhere});
    auto in = announced(pid);
    ASSERT_TRUE(in) << readFile(cfgDir / "app.log");

    // The whole file has to match, which fixes the order of the fields, the absence of spaces and
    // a token of 32 lowercase hex digits.
    EXPECT_THAT(readFile(instanceFile),
                ::testing::MatchesRegex("\\{\"port\":[0-9]+,\"token\":\"[0-9a-f]{32}\",\"pid\":[0-9]+\\}"));
    // Mode 0600, because the file holds the token that the control server accepts.
    EXPECT_EQ(fs::status(instanceFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(http(in->port, "GET", "/api/ping", in->token)->body, version);
    ASSERT_TRUE(eventually([&] { return !openedAddresses().empty(); }));
    EXPECT_EQ(openedAddresses(), std::vector<std::string>{url(*in)});
    // Outside a bundle no login item is written, whatever the setting.
    EXPECT_FALSE(fs::exists(home / "Library"));

    auto quit = http(in->port, "POST", "/api/quit", in->token);
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    Ran r = finish(pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(instanceFile));
    // Read after finish(), when the process can no longer add lines, so the last line is final.
    EXPECT_THAT(lines(readFile(cfgDir / "app.log")).back(), HasSubstr(" quitting"));
}

// The parameter says whether the second start is given --background.
class SameVersionTest : public RolesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SameVersionTest, SecondStartHandsOverAndLogsOnlyItsStartLine) {
    const bool background = GetParam();
    // Started in the background so that it opens no window by itself: an address recorded later
    // comes from the second start or from the test's own request.
    pid_t first = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
    auto in = announced(first);
    ASSERT_TRUE(in);

    std::vector<std::string> args{"--server", relayNowhere};
    if (background) args.insert(args.begin(), "--background");
    Ran second = run(KORVANE_BIN, args);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "");
    // Exactly one line on standard error: the second copy must hand over without logging anything
    // about it.
    auto logged = lines(second.err);
    ASSERT_EQ(logged.size(), 1u) << second.err;
    EXPECT_THAT(logged[0], ::testing::MatchesRegex(startLinePattern));
    EXPECT_THAT(logged[0], HasSubstr(" Korvane " + std::string(version) + " ("));

    if (background) {
        // Ask for a window ourselves: it must be the only one opened.
        ASSERT_EQ(http(in->port, "POST", "/api/show", in->token)->status, 200);
    }
    ASSERT_TRUE(eventually([&] { return !openedAddresses().empty(); }));
    // In the background case a window wrongly opened by the second start would be recorded besides
    // the one requested above, giving two addresses.
    EXPECT_EQ(openedAddresses(), std::vector<std::string>{url(*in)});

    // The first copy runs on, still named in the file.
    EXPECT_EQ(readInstance(instanceFile)->token, in->token);
    EXPECT_TRUE(alive(first));
}

INSTANTIATE_TEST_SUITE_P(Roles, SameVersionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Background" : "Foreground"; });

TEST_F(RolesTest, ADifferentVersionIsAskedToQuitAndReplaced) {
    pid_t old = start(KORVANE_OTHER_BIN, {"--background", "--server", relayNowhere});
    auto oldIn = announced(old);
    ASSERT_TRUE(oldIn);
    ASSERT_EQ(http(oldIn->port, "GET", "/api/ping", oldIn->token)->body, KORVANE_OTHER_VERSION);

    pid_t fresh = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
    // Status 0 shows that the old copy ended by its own quit path; a kill would give 128 plus the
    // signal.
    EXPECT_EQ(finish(old).status, 0);
    // Waits for the new pid in particular, as the old copy's file may have been seen last.
    auto in = announced(fresh);
    ASSERT_TRUE(in);
    EXPECT_NE(in->token, oldIn->token);
    EXPECT_TRUE(alive(fresh));
    // The newline closes the version, so a longer one that merely begins the same doesn't match.
    EXPECT_THAT(readFile(cfgDir / "app.log"), HasSubstr(" replacing running version " KORVANE_OTHER_VERSION "\n"));
}

struct StaleCase {
    const char* name;
    std::optional<std::string> reply;  // none: nothing listens on the port
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleInstanceTest : public RolesTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleInstanceTest, IsIgnoredAndOverwritten) {
    // Declared at the top of the test so that the fake keeps answering until the end, through the
    // whole start of the real copy.
    std::optional<FakeCopy> fake;
    int port = 0;
    if (GetParam().reply) {
        fake.emplace(*GetParam().reply);
        port = fake->port;
    } else {
        // A port that was free a moment ago.
        FakeCopy gone("");
        // The socket closes at the end of this block, after which connections to the port are
        // refused.
        port = gone.port;
    }
    fs::create_directories(cfgDir);
    const std::string staleToken(32, 'a');
    // Pid 1 is a live process, so the file can't be dismissed just because its process is gone;
    // the copy has to be asked.
    writeFile(instanceFile, "{\"port\":" + std::to_string(port) + ",\"token\":\"" + staleToken + "\",\"pid\":1}");

    pid_t pid = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
    auto in = announced(pid);
    ASSERT_TRUE(in) << readFile(cfgDir / "app.log");
    EXPECT_NE(in->token, staleToken);
    EXPECT_THAT(readFile(cfgDir / "app.log"), Not(HasSubstr("replacing")));
    if (fake) {
        // The file was read and its copy asked, with the file's token.
        std::string req = fake->firstRequest();
        EXPECT_THAT(req, ::testing::StartsWith("GET /api/ping HTTP/1.1\r\n"));
        EXPECT_THAT(req, HasSubstr(staleToken));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, StaleInstanceTest,
    ::testing::Values(StaleCase{"NothingListens", std::nullopt},
                      StaleCase{"Forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nForbidden\n"},
                      StaleCase{"NotHttp", "\x01\x02garbage\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RolesTest, KilledCopyLeavesAFileThatTheNextStartIgnores) {
    pid_t first = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
    auto in = announced(first);
    ASSERT_TRUE(in);
    ::kill(first, SIGKILL);
    // SIGKILL can't be handled, so the copy had no chance to remove its instance file, as the next
    // check confirms.
    EXPECT_EQ(finish(first).status, 128 + SIGKILL);
    ASSERT_EQ(readInstance(instanceFile)->token, in->token);

    pid_t next = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
    auto nextIn = announced(next);
    ASSERT_TRUE(nextIn);
    EXPECT_NE(nextIn->token, in->token);
    EXPECT_THAT(readFile(cfgDir / "app.log"), Not(HasSubstr("replacing")));
}

struct BundleCase {
    const char* name;
    std::vector<std::string> args;           // besides --server
    std::vector<std::string> detachedArgs;   // empty: the bundled copy runs itself
    bool opensWindow;
};

void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class BundleTest : public RolesTest, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(BundleTest, DetachesUnlessDaemon) {
    const BundleCase& c = GetParam();
    if (version == "dev") GTEST_SKIP() << "a development build never detaches";
    fs::path macos = root / "X.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::path exe = macos / "korvane";
    // A real copy and not a symlink: /proc shows the resolved path, and TearDown finds detached
    // copies by their binary lying inside the test folder.
    fs::copy_file(KORVANE_BIN, exe);

    std::vector<std::string> args = c.args;
    args.push_back("--server");
    args.push_back(relayNowhere);
    pid_t launcher = start(exe.string(), args);

    std::optional<InstanceFile> in;
    if (c.detachedArgs.empty()) {
        in = announced(launcher);
        ASSERT_TRUE(in);
    } else {
        // The launcher must end by itself with status 0. The detached copy's pid isn't known to
        // the test, so announced() then takes whichever process the file names.
        Ran r = finish(launcher);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        in = announced();
        ASSERT_TRUE(in) << readFile(cfgDir / "app.log");
        pid_t copy = static_cast<pid_t>(in->pid);
        ASSERT_NE(copy, launcher);
        ASSERT_TRUE(alive(copy));

        auto argv = cmdline(copy);
        ASSERT_FALSE(argv.empty());
        // Leaves out the program name and compares the rest in order. "--background --server X"
        // given to the launcher must reach the copy as "--daemon --background --server X".
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.detachedArgs);
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copy) + "/exe"), exe);
        EXPECT_EQ(::getsid(copy), copy) << "leads a session of its own";
        for (int fd : {0, 1, 2})
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copy) + "/fd/" + std::to_string(fd)), "/dev/null");
    }

#ifdef __APPLE__
    // Inside a bundle the login item is written (the setting is on by default) and names this executable.
    ASSERT_TRUE(fs::exists(agent));
    EXPECT_THAT(readFile(agent), HasSubstr("\t\t<string>" + exe.string() + "</string>\n"));
#else
    // Linux writes its autostart entry only for an installed copy.
    EXPECT_FALSE(fs::exists(agent));
#endif

    if (c.opensWindow) {
        ASSERT_TRUE(eventually([&] { return !openedAddresses().empty(); }));
        EXPECT_EQ(openedAddresses(), std::vector<std::string>{url(*in)});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, BundleTest,
    ::testing::Values(BundleCase{"NoOptions", {}, {"--daemon", "--server", relayNowhere}, true},
                      BundleCase{"Background", {"--background"}, {"--daemon", "--background", "--server", relayNowhere},
                                 false},
                      BundleCase{"Daemon", {"--daemon"}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

class UninstallTest : public RolesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UninstallTest, RemovesSettingsAndLoginItemAfterQuittingARunningCopy) {
    const bool running = GetParam();
    makeAgentFile();
    fs::create_directories(cfgDir);
    writeFile(cfgDir / "config.json", "{}");
    pid_t other = 0;
    if (running) {
        other = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
        ASSERT_TRUE(announced(other));
    }

    // The other options must not turn this into a normal start: the process has to end, with only
    // the message on standard output.
    Ran r = run(KORVANE_BIN, {"--uninstall", "--background", "--server", relayNowhere});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, uninstallMessage);
    if (running) {
        EXPECT_EQ(finish(other).status, 0);
    }
    // Checked after the running copy has ended, so this also catches a copy that writes into the
    // settings folder again while quitting.
    EXPECT_FALSE(fs::exists(cfgDir));
    EXPECT_FALSE(fs::exists(agent));
    // Only the login item itself goes; the folder around it can hold those of other programs.
    EXPECT_TRUE(fs::is_directory(agent.parent_path()));
}

INSTANTIATE_TEST_SUITE_P(Roles, UninstallTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileACopyRuns" : "NothingRuns"; });

TEST_F(RolesTest, PageUninstallRemovesEverythingAndEndsTheProcess) {
    makeAgentFile();
    pid_t pid = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
    auto in = announced(pid);
    ASSERT_TRUE(in);

    auto reply = http(in->port, "POST", "/api/uninstall", in->token);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    Ran r = finish(pid);
    EXPECT_EQ(r.status, 0);
    // Nothing is printed here, unlike with --uninstall, which writes its message to standard
    // output.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(cfgDir));
    EXPECT_FALSE(fs::exists(agent));
}

// Started at the same moment, each copy either finds the other and hands over (status 0) or runs; neither ends
// through a fatal error, and the settings file is whole.
TEST_F(RolesTest, TwoCopiesStartedTogetherLeaveWholeFiles) {
    // Which copy wins depends on timing, so several rounds give different interleavings a chance
    // to occur.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::error_code ec;
        fs::remove_all(cfgDir, ec);
        pid_t a = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
        pid_t b = start(KORVANE_BIN, {"--background", "--server", relayNowhere});
        auto in = announced();
        ASSERT_TRUE(in) << readFile(instanceFile);
        EXPECT_TRUE(in->pid == a || in->pid == b) << in->pid;

        for (pid_t p : {a, b}) {
            // Settled: ended, or past its settings and trying the relay.
            std::optional<int> status;
            bool settled = eventually([&] {
                int st = 0;
                // This reaps the process without finish(), so its status is kept here and forget()
                // must follow, or TearDown would signal a pid that is no longer ours.
                if (::waitpid(p, &st, WNOHANG) == p) {
                    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    return true;
                }
                // Standard error goes to a file, so it can be read while the copy is still
                // running.
                return readFile(root / ("err" + std::to_string(pidOut(p)))).find("relay: ") != std::string::npos;
            });
            std::string err = readFile(root / ("err" + std::to_string(pidOut(p))));
            EXPECT_TRUE(settled) << err;
            if (status) {
                EXPECT_EQ(*status, 0) << err;
                forget(p);
            }
            EXPECT_THAT(err, Not(HasSubstr("Can't read settings"))) << err;
        }
        std::string cfg = readFile(cfgDir / "config.json");
        boost::system::error_code jec;
        auto v = boost::json::parse(cfg, jec);
        EXPECT_FALSE(jec) << cfg;
        EXPECT_TRUE(v.is_object()) << cfg;
        // Files with another extension fail, so a temporary file left from an interrupted write,
        // say "config.json.tmp", would be noticed.
        for (const auto& entry : fs::directory_iterator(cfgDir))
            EXPECT_EQ(entry.path().extension(), entry.path().filename() == "app.log" ? ".log" : ".json") << entry.path();
        // Copies that still run are killed and reaped before the next round removes the settings
        // folder under them.
        for (pid_t p : {a, b}) {
            if (!isChild(p)) continue;
            ::kill(p, SIGKILL);
            finish(p);
        }
    }
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    bool withoutHome;
    int status;
    std::string err;  // a part of standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public RolesTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, EndsWithItsStatusBeforeStartingAnything) {
    const CommandLineCase& c = GetParam();
    // Both variables go, since KORVANE_CONFIG_DIR alone would still name a settings folder. This
    // has to happen before run(), which passes `env` on.
    if (c.withoutHome) {
        env.erase("HOME");
        env.erase("KORVANE_CONFIG_DIR");
    }
    Ran r = run(KORVANE_BIN, c.args);
    // A copy that started up normally wouldn't end in time, leaving no status, so this also fails
    // when the command line is accepted by mistake.
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_FALSE(fs::exists(instanceFile));
    // Nothing else than our own files in the test folder: no settings folder, no log anywhere in it.
    EXPECT_FALSE(fs::exists(cfgDir / "app.log"));
    EXPECT_FALSE(fs::exists(home / "Library"));
}

INSTANTIATE_TEST_SUITE_P(
    Roles, CommandLineTest,
    ::testing::Values(CommandLineCase{"Help", {"-h"}, false, 0, "start without showing the window"},
                      CommandLineCase{"MissingServer", {"--server"}, false, 2, "-server"},
                      CommandLineCase{"BadFlagValue", {"--background=maybe"}, false, 2, "-daemon"},
                      CommandLineCase{"NoHomeFolder", {"--server", relayNowhere}, true, 1,
                                      "Can't find a folder for settings: "}),
    [](const auto& info) { return std::string(info.param.name); });
