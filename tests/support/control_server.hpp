// A control server on a temporary App, served on a network thread of its own, and a small HTTP client that
// sends exact bytes to it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"
#include "control/control_server.hpp"

using HttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// One request in wire form. `token` absent sends no X-Token header; `extra` holds further header lines.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       std::optional<std::string_view> token, std::string_view body = "",
                       std::string_view extra = "");

// One client connection. Every operation gives up after a few seconds, so a faulty server fails a test instead of
// hanging it.
class HttpConn {
public:
    explicit HttpConn(int port);
    bool send(const std::string& bytes);
    // Reads one answer; for a HEAD request the body is not expected. Empty when none came (see error()).
    std::optional<HttpAnswer> read(bool head = false);
    // True when the server ends the connection within `limit` without sending anything more.
    bool closedWithin(std::chrono::milliseconds limit);
    boost::system::error_code error() const { return ec_; }

private:
    bool run(std::chrono::milliseconds limit, bool& done);
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket sock_;
    boost::beast::flat_buffer buf_;
    boost::system::error_code ec_;
};

struct ControlServer {
    TempDir dir;
    std::unique_ptr<App> app;
    std::unique_ptr<UI> ui;

    // `tune` may shorten the App's durations before the network thread starts.
    explicit ControlServer(const std::function<void(Timing&)>& tune = {}, const std::string& server = "http://relay.test");
    ~ControlServer();

    std::string host() const { return "127.0.0.1:" + std::to_string(ui->port); }
    // One request with the right Host and token on a fresh connection.
    std::optional<HttpAnswer> call(std::string_view method, std::string_view target, std::string_view body = "");

private:
    std::optional<IoThread> net_;
};
