// What the control server's three parts share: a handler's answer, one request as the handlers see it, and the
// route table. The HTTP plumbing (control_server.cpp) reads requests and writes answers, the API's handlers
// (api.cpp) answer the routes, and the page's files (static_files.cpp) answer every other GET.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/control_server.hpp"
#include "control/qr.hpp"

namespace control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr std::string_view textType = "text/plain; charset=utf-8";
inline constexpr std::string_view jsonType = "application/json";

inline const auto tuple = asio::as_tuple(asio::use_awaitable);

// A handler's answer, before it becomes an HTTP response.
struct Reply {
    http::status status = http::status::ok;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string_view, std::string>> headers;
    bool guarded = true;  // passed the host check: carries the four protective headers
    bool stopAfter = false;  // fire the quit signal once the answer is written, so the caller still gets it
};

Reply errorReply(http::status status, std::string_view message);
Reply jsonReply(const boost::json::value& v);

using Parser = http::request_parser<http::buffer_body>;

// The last pairing link and its drawing. Drawing costs about a millisecond (the encoder scores all eight masks)
// while the link changes only with a new pairing, so an unchanged link reuses its drawing. Only the network
// thread touches it.
struct QrMemo {
    std::string link, svg;
    const std::string& draw(const std::string& url) {
        if (url != link || link.empty()) {
            svg = qrSVG(url);
            link = url;
        }
        return svg;
    }
};

// One request as the handlers see it; `body` holds what `api` read.
struct Request {
    Parser& parser;
    beast::tcp_stream& stream;
    beast::flat_buffer& buf;
    std::string_view path;
    std::string_view query;
    QrMemo& qr;
    std::string body;
    bool readFailed = false;
    bool timedOut = false;  // the body didn't arrive within its limit; the connection is closed
};

using Handler = asio::awaitable<Reply> (*)(const UI&, Request&);

struct Route {
    http::verb method;
    std::string_view path;
    Handler handler;
};

// Every route of the API; each sits behind the token check.
std::span<const Route> routes();

// The help page is on the relay this program was built for; it does not follow --server.
std::string helpAddress();

// The page's files; "GET /" covers every path that no other GET route names.
Reply staticFile(const Request& req);

}  // namespace control
