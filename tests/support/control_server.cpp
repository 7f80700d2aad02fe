/*
 * Gives tests a raw HTTP/1.1 client and a running control server to aim it at. rawRequest builds
 * the bytes; HttpConn sends them and parses the answers on its own io_context, which run() drives
 * for one operation at a time. ControlServer starts the UI first and its network thread last, and
 * call() joins the pieces for one request.
 */
#include "support/control_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto clientLimit = std::chrono::seconds{5};
}

std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       std::optional<std::string_view> token, std::string_view body, std::string_view extra) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
    if (token) r += "X-Token: " + std::string(*token) + "\r\n";
    // A POST states its length even when empty (Content-Length: 0), while a GET without a body
    // sends no such header.
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += extra;
    r += "\r\n";
    r += body;
    return r;
}

HttpConn::HttpConn(int port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
}

bool HttpConn::run(std::chrono::milliseconds limit, bool& done) {
    // An io_context that ran out of work stays stopped and would run nothing more without this.
    io_.restart();
    io_.run_for(limit);
    if (!done) {
        boost::system::error_code ignored;
        // The handler refers to the caller's locals, so the cancelled operation must finish here,
        // before they go out of scope.
        sock_.cancel(ignored);
        io_.restart();
        io_.run();
    }
    return done;
}

bool HttpConn::send(const std::string& bytes) {
    bool done = false;
    asio::async_write(sock_, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
        ec_ = ec;
        done = true;
    });
    return run(clientLimit, done) && !ec_;
}

std::optional<HttpAnswer> HttpConn::read(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // An answer to HEAD may state a Content-Length with no body after it; the parser would wait
    // for those bytes.
    parser.skip(head);
    bool done = false;
    http::async_read(sock_, buf_, parser, [&](boost::system::error_code ec, std::size_t) {
        ec_ = ec;
        done = true;
    });
    if (!run(clientLimit, done) || ec_) return std::nullopt;
    return parser.release();
}

bool HttpConn::closedWithin(std::chrono::milliseconds limit) {
    // Bytes left over from an earlier read already count as something more.
    if (buf_.size() > 0) return false;
    char byte;
    bool done = false;
    std::size_t got = 0;
    sock_.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t n) {
        ec_ = ec;
        got = n;
        done = true;
    });
    return run(limit, done) && got == 0 && ec_;
}

ControlServer::ControlServer(const std::function<void(Timing&)>& tune, const std::string& server) {
    app = newApp(Config{"AAAAAAAAAAAAAAAAAAAAAA", "type", "enter", false}, dir.str(), server);
    if (tune) tune(app->timing);
    auto started = startUI(*app);
    if (started.err) throw std::runtime_error("startUI: " + started.err.text());
    ui = std::move(started.value);
    net_.emplace(app->io);
}

// The network thread's object goes first, while app and ui still exist.
ControlServer::~ControlServer() { net_.reset(); }

std::optional<HttpAnswer> ControlServer::call(std::string_view method, std::string_view target,
                                              std::string_view body) {
    HttpConn c(ui->port);
    if (!c.send(rawRequest(method, target, host(), ui->token, body))) return std::nullopt;
    return c.read(method == "HEAD");
}
