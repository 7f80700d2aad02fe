// The real program against the development relay: a scan posted to the relay comes back acknowledged.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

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

TEST(RelayEndToEnd, PostedScanIsTypedAndAcknowledged) {
    TempDir dir;
    StartedBinary relay(DEVRELAY_BIN, {"--listen", "127.0.0.1:0"}, {}, dir.file("relay.log"));
    ASSERT_GT(relay.pid(), 0);
    // Its first line names the address it listens on.
    ASSERT_TRUE(eventually([&] { return relay.output().find('\n') != std::string::npos; })) << relay.output();
    std::string line = relay.output().substr(0, relay.output().find('\n'));
    auto colon = line.rfind(':');
    ASSERT_NE(colon, std::string::npos) << line;
    auto port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));

    StartedBinary korvane(KORVANE_BIN, {"--server", "http://127.0.0.1:" + std::to_string(port), "--background"},
                          dryRunIn(dir.str()), dir.file("out.log"));
    ASSERT_GT(korvane.pid(), 0);
    // The pairing key is in the settings file once the program has loaded it.
    std::string key;
    for (int i = 0; i < 200 && key.empty(); ++i) {
        try {
            auto v = boost::json::parse(readText(dir.file("config.json")));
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
