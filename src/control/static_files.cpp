// The control page's files, compiled in from ui/, with the relay's name filled in.
#include <string>
#include <string_view>
#include <utility>

#include "build_info.hpp"
#include "control/routes.hpp"
#include "control/ui_files.hpp"

namespace control {

std::string helpAddress() { return std::string(defaultServer) + "/tallyhop/"; }

namespace {

// The page names the relay that this program was built for, which is a build setting: the files hold
// placeholders for it. Filled per request, as the files are copied into the answer anyway.
std::string fillPage(std::string_view file) {
    const std::pair<std::string_view, std::string> fills[] = {
        {"{{relayHost}}", std::string(relayHost)},
        {"{{help}}", helpAddress()},
    };
    std::string out(file);
    for (const auto& [placeholder, value] : fills)
        for (auto at = out.find(placeholder); at != out.npos; at = out.find(placeholder, at + value.size()))
            out.replace(at, placeholder.size(), value);
    return out;
}

}  // namespace

// The page's files; "GET /" covers every path that no other GET route names.
Reply staticFile(const Request& req) {
    if (req.path == "/index.html") {
        Reply r;
        r.status = http::status::moved_permanently;
        r.headers.emplace_back("Location", req.query.empty() ? "/" : "/?" + std::string(req.query));
        return r;
    }
    std::string_view name = req.path == "/" ? "/index.html" : req.path;
    for (const auto& f : embeddedFiles()) {
        if (f.path != name) continue;
        Reply r;
        r.contentType = f.contentType;
        r.body = f.contentType.starts_with("image/") ? std::string(f.data) : fillPage(f.data);
        return r;
    }
    return errorReply(http::status::not_found, "Not found");
}

}  // namespace control
