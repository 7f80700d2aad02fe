#include "control/instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "control/control_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t maxAnswerBytes = 1024;
constexpr int quitPings = 50;
constexpr auto pingSpacing = std::chrono::milliseconds{100};
constexpr auto goneGrace = std::chrono::milliseconds{300};

std::string instancePath(const std::string& dir) { return dir + "/instance.json"; }

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return std::move(s).str();
}

std::optional<Instance> readInstance(const std::string& dir) {
    auto text = readFile(instancePath(dir));
    if (!text) return std::nullopt;
    return decodeInstance(*text);
}

const auto tuple = asio::as_tuple(asio::use_awaitable);

// One handover call: connect, send, read the header and at most 1024 bytes of body, all under one deadline.
asio::awaitable<Result<std::string>> exchange(const Instance& in, http::verb method, std::string route) {
    const std::string port = std::to_string(in.Port);
    const std::string what = std::string(http::to_string(method)) + " \"http://127.0.0.1:" + port + route + "\": ";
    auto fail = [&](const std::string& text) { return Result<std::string>{"", Error(what + text)}; };

    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // A tcp_stream deadline is fixed when set, so this one covers the whole exchange.
    stream.expires_after(in.timeLimit);

    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(in.Port));
    auto [cec] = co_await stream.async_connect(ep, tuple);
    if (cec) co_return fail("dial tcp 127.0.0.1:" + port + ": connect: " + cec.message());

    http::request<http::empty_body> req{method, route, 11};
    req.set(http::field::host, "127.0.0.1:" + port);
    req.set("X-Token", in.Token);
    auto [wec, wn] = co_await http::async_write(stream, req, tuple);
    if (wec) co_return fail(wec.message());

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the body is cut below, not refused
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, tuple);
    if (hec) co_return fail(hec.message());

    int status = static_cast<int>(parser.get().result_int());
    if (status != 200) co_return Result<std::string>{"", Error("status " + std::to_string(status))};

    std::string body(maxAnswerBytes, '\0');
    std::size_t got = 0;
    while (!parser.is_done() && got < maxAnswerBytes) {
        auto& b = parser.get().body();
        b.data = body.data() + got;
        b.size = maxAnswerBytes - got;
        auto [rec, rn] = co_await http::async_read(stream, buf, parser, tuple);
        got = maxAnswerBytes - b.size;
        if (rec == http::error::need_buffer) continue;
        if (rec) co_return fail(rec.message());
    }
    body.resize(got);
    co_return Result<std::string>{std::move(body), {}};
}

}  // namespace

Result<std::string> Instance::get(const std::string& method, const std::string& route) const {
    http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) return {"", Error("unknown method " + method)};
    if (Port <= 0 || Port > 65535) return {"", Error("invalid port " + std::to_string(Port))};

    // A private io_context: the caller is the main task, before or after the network thread runs.
    asio::io_context io;
    Result<std::string> out;
    asio::co_spawn(io, exchange(*this, verb, route), [&](std::exception_ptr e, Result<std::string> r) {
        if (e) {
            out = {"", Error(method + " " + route + ": failed")};
            return;
        }
        out = std::move(r);
    });
    io.run();
    return out;
}

Error Instance::call(const std::string& method, const std::string& route) const { return get(method, route).err; }

void Instance::show() const { (void)call("POST", "/api/show"); }

void Instance::quit() const {
    (void)call("POST", "/api/quit");
    for (int i = 0; i < quitPings; ++i) {
        if (call("GET", "/api/ping")) {
            // Give the old copy a moment to finish removing its files after its server went quiet.
            std::this_thread::sleep_for(goneGrace);
            return;
        }
        std::this_thread::sleep_for(pingSpacing);
    }
}

std::optional<Instance> decodeInstance(std::string_view text) {
    auto v = parseJson(text);
    if (!v) return std::nullopt;
    Instance in;
    if (!decodeObject(*v, {{"port", jsonInt(in.Port)}, {"token", jsonText(in.Token)}, {"pid", jsonInt(in.PID)}}))
        return std::nullopt;
    return in;
}

std::string encodeInstance(const Instance& in) {
    boost::json::object o;
    o.emplace("port", in.Port);
    o.emplace("token", in.Token);
    o.emplace("pid", in.PID);
    return writeJson(o);
}

std::optional<Instance> findRunning(const std::string& dir) {
    auto in = readInstance(dir);
    if (!in) return std::nullopt;
    auto ping = in->get("GET", "/api/ping");
    if (ping.err) return std::nullopt;
    in->Version = std::move(ping.value);
    return in;
}

void writeInstance(const std::string& dir, const UI& ui) {
    Instance in;
    in.Port = ui.port;
    in.Token = ui.token;
    in.PID = ::getpid();
    const std::string text = encodeInstance(in);

    // Written beside and renamed into place, so two copies starting together leave one whole file, never a mix.
    const std::string path = instancePath(dir);
    const std::string tmp = path + "." + std::to_string(in.PID) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t off = 0;
    while (ok && off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void removeInstance(const std::string& dir, const UI& ui) {
    auto in = readInstance(dir);
    // Another copy that took over in the meantime keeps its file.
    if (!in || in->Token != ui.token) return;
    (void)::unlink(instancePath(dir).c_str());
}
