// The real program against the development relay: a scan posted to the relay comes back acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A child process with its standard output on a pipe; killed and reaped when it goes.
class Child {
public:
    Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);  // earlier entries win in getenv
        std::vector<char*> ev;
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool started() const { return pid_ > 0; }
    // The first line of standard output.
    std::string firstLine() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Answer {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 POST on a fresh connection.
Answer post(unsigned short port, const std::string& target, const std::string& body) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return {};
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(req), ec);
    std::string resp;
    asio::read(s, asio::dynamic_buffer(resp), ec);
    Answer a;
    if (resp.size() < 12) return a;
    a.status = std::stoi(resp.substr(9, 3));
    if (auto p = resp.find("\r\n\r\n"); p != std::string::npos) a.body = resp.substr(p + 4);
    return a;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RelayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvane-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        korvane.reset();
        relay.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<Child> relay, korvane;
};

TEST_F(RelayEndToEnd, PostedScanIsTypedAndAcknowledged) {
    relay = std::make_unique<Child>(DEVRELAY_BIN, std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                    std::vector<std::string>{});
    ASSERT_TRUE(relay->started());
    std::string line = relay->firstLine();
    auto colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    auto port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));

    korvane = std::make_unique<Child>(
        KORVANE_BIN,
        std::vector<std::string>{"--server", "http://127.0.0.1:" + std::to_string(port), "--background"},
        std::vector<std::string>{"KORVANE_DRY_RUN=1", "KORVANE_CONFIG_DIR=" + dir, "HOME=" + dir,
                                 "XDG_CONFIG_HOME=" + dir + "/xdg"});
    ASSERT_TRUE(korvane->started());

    // The pairing key is in the settings file once the program has loaded it.
    std::string key;
    for (int i = 0; i < 200 && key.empty(); ++i) {
        try {
            auto v = boost::json::parse(readFile(dir + "/config.json"));
            key = boost::json::value_to<std::string>(v.at("key"));
        } catch (...) {
            std::this_thread::sleep_for(25ms);
        }
    }
    ASSERT_FALSE(key.empty());

    auto scan = [&](const std::string& code) {
        boost::json::object o;
        o["key"] = key;
        o["code"] = code;
        return boost::json::serialize(o);
    };
    // Until the program has connected, the relay knows no computer with this key.
    Answer a;
    for (int i = 0; i < 200; ++i) {
        a = post(port, "/tallyhop/api/scan", scan("4006381333931"));
        if (a.status != 404) break;
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(a.status, 200) << a.body;
    auto ack = boost::json::parse(a.body).as_object();
    EXPECT_EQ(ack.at("ok"), true) << a.body;
    EXPECT_EQ(ack.at("action"), "typed") << a.body;
    EXPECT_EQ(ack.at("type"), "ack");

    a = post(port, "/tallyhop/api/scan", scan(""));
    ASSERT_EQ(a.status, 200) << a.body;
    ack = boost::json::parse(a.body).as_object();
    EXPECT_EQ(ack.at("ok"), false) << a.body;
    EXPECT_EQ(ack.at("error"), "Nothing to type") << a.body;

    // A key nobody presented reaches no computer.
    a = post(port, "/tallyhop/api/scan", R"({"key":"BBBBBBBBBBBBBBBBBBBBBB","code":"1"})");
    EXPECT_EQ(a.status, 404) << a.body;
}

}  // namespace
