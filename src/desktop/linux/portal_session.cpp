#include "desktop/linux/portal_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/log.hpp"
#include "desktop/linux/plain_errors.hpp"

namespace portal {

namespace {

constexpr const char* service = "org.freedesktop.portal.Desktop";
constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t keyboardDevice = 1;
constexpr std::uint32_t persistUntilRevoked = 2;
// A Response's codes: 0 allowed, 1 the user cancelled, 2 anything else.
constexpr std::uint32_t responseCancelled = 1;

using Clock = std::chrono::steady_clock;

std::uint64_t usec(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()) * 1000; }

// The bus's words go to the log; the clerk reads `plain`.
Error busError(const std::string& what, int r, const sd_bus_error* e = nullptr,
               const Error& shown = plain::errDesktopNotAnswering) {
    std::string detail = e && sd_bus_error_is_set(e) ? std::string(e->message ? e->message : e->name)
                                                     : std::string(std::strerror(-r));
    return plain::told(shown, "portal", what + " (" + detail + ")");
}

// Owns a message reference.
struct Msg {
    sd_bus_message* m = nullptr;
    Msg() = default;
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    ~Msg() { sd_bus_message_unref(m); }
};

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

// One string or unsigned member of an a{sv} dictionary, added to an open message.
int addEntry(sd_bus_message* m, const char* key, const std::string& value) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key);
    if (r >= 0) r = sd_bus_message_append(m, "v", "s", value.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}
int addEntry(sd_bus_message* m, const char* key, std::uint32_t value) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key);
    if (r >= 0) r = sd_bus_message_append(m, "v", "u", value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// What a Response's results hold that Korvane uses.
struct Results {
    std::string sessionHandle, restoreToken;
    std::uint32_t devices = 0;
};

int readResults(sd_bus_message* m, Results& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
        std::string k = key, type = contents ? contents : "";
        const char* s = nullptr;
        if ((k == "session_handle" || k == "restore_token") && (type == "s" || type == "o")) {
            if ((r = sd_bus_message_read(m, "v", type.c_str(), &s)) < 0) return r;
            (k == "session_handle" ? out.sessionHandle : out.restoreToken) = s;
        } else if (k == "devices" && type == "u") {
            if ((r = sd_bus_message_read(m, "v", "u", &out.devices)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes the token through a private temporary file and a rename, so it is never readable by others, not even
// for a moment, and never half written.
void keepToken(const std::string& path, const std::string& token) {
    std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

struct Access {
    Session& s;

    // Handles the bus's traffic until `done`, or `late` once `limit` has passed.
    Error pump(const std::function<bool()>& done, std::chrono::milliseconds limit, const Error& late) {
        auto end = Clock::now() + limit;
        while (!done()) {
            int r = sd_bus_process(s.bus_, nullptr);
            if (r < 0) return busError("lost the session bus", r);
            if (r > 0) continue;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
            if (left.count() <= 0) {
                logLine("portal: no answer within " + std::to_string(limit.count()) + " ms");
                return late;
            }
            r = sd_bus_wait(s.bus_, static_cast<std::uint64_t>(left.count()));
            if (r < 0 && r != -EINTR) return busError("lost the session bus", r);
        }
        return {};
    }

    // The request object's path the portal will answer on, known before the call so no answer is missed.
    std::string requestPath(const std::string& token) {
        const char* unique = nullptr;
        sd_bus_get_unique_name(s.bus_, &unique);
        std::string path = objectPath;
        path += "/request/";
        for (const char* c = unique ? unique + 1 : ""; *c; ++c) path += *c == '.' ? '_' : *c;
        return path + "/" + token;
    }

    // Calls one of RemoteDesktop's request methods and waits for its Response, `late` after `limit`; `args`
    // appends the arguments before the options, `options` adds to the options.
    Error request(const char* method, const std::function<int(sd_bus_message*)>& args,
                  const std::function<int(sd_bus_message*)>& options, std::chrono::milliseconds limit,
                  const Error& late, Results& out, std::uint32_t& code) {
        std::string token = "korvane";
        token += std::to_string(++s.requests_);
        std::string path = requestPath(token);
        struct Answer {
            bool got = false;
            std::uint32_t code = 2;
            Results results;
            int error = 0;
        } answer;
        sd_bus_slot* slot = nullptr;
        auto onResponse = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
            auto* a = static_cast<Answer*>(data);
            a->got = true;
            int r = sd_bus_message_read(m, "u", &a->code);
            if (r >= 0) r = readResults(m, a->results);
            if (r < 0) a->error = r;
            return 0;
        };
        int r = sd_bus_match_signal(s.bus_, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request",
                                    "Response", onResponse, &answer);
        if (r < 0) return busError("couldn't listen to the desktop portal", r);
        struct SlotGuard {
            sd_bus_slot* slot;
            ~SlotGuard() { sd_bus_slot_unref(slot); }
        } guard{slot};

        Msg call;
        r = sd_bus_message_new_method_call(s.bus_, &call.m, service, objectPath, remoteDesktop, method);
        if (r >= 0) r = args(call.m);
        if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
        if (r >= 0) r = addEntry(call.m, "handle_token", token);
        if (r >= 0) r = options(call.m);
        if (r >= 0) r = sd_bus_message_close_container(call.m);
        if (r < 0) return busError("couldn't write to the desktop portal", r);
        BusError err;
        Msg reply;
        r = sd_bus_call(s.bus_, call.m, usec(callLimit), &err.e, &reply.m);
        if (r < 0)
            return busError(std::string("the desktop portal refused ") + method, r, &err.e, plain::errDesktopWontType);

        if (Error e = pump([&] { return answer.got; }, limit, late)) {
            // Withdraws the question, so no dialog stays behind a scan that has given up.
            sd_bus_call_method(s.bus_, service, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                               nullptr, "");
            return e;
        }
        if (answer.error < 0) return busError("couldn't read the desktop portal's answer", answer.error);
        code = answer.code;
        out = answer.results;
        return {};
    }
};

Error Session::start(const std::string& tokenFile) {
    close();
    int r = sd_bus_open_user(&bus_);
    if (r < 0) return busError("can't reach the session bus", r);
    sd_bus_set_method_call_timeout(bus_, usec(callLimit));
    Access a{*this};
    const Error& late = plain::errDesktopNotAnswering;
    Results res;
    std::uint32_t code = 0;
    auto none = [](sd_bus_message*) { return 0; };

    std::string sessionToken = "korvane" + std::to_string(::getpid());
    Error e = a.request(
        "CreateSession", none, [&](sd_bus_message* m) { return addEntry(m, "session_handle_token", sessionToken); },
        callLimit, late, res, code);
    if (e) return e;
    if (code != 0 || res.sessionHandle.empty())
        return plain::told(plain::errDesktopWontType, "portal", "CreateSession answered " + std::to_string(code));
    handle_ = res.sessionHandle;
    // The desktop ends the session when the user withdraws the permission (GNOME's "stop sharing").
    r = sd_bus_match_signal(
        bus_, nullptr, nullptr, handle_.c_str(), "org.freedesktop.portal.Session", "Closed",
        [](sd_bus_message*, void* data, sd_bus_error*) -> int {
            static_cast<Session*>(data)->closed_ = true;
            return 0;
        },
        this);
    if (r < 0) return busError("couldn't listen to the desktop portal", r);

    // Portals from version 2 keep a permission across restarts when asked to; older ones refuse the option.
    std::uint32_t version = 0;
    BusError err;
    sd_bus_get_property_trivial(bus_, service, objectPath, remoteDesktop, "version", &err.e, 'u', &version);
    std::string token = version >= 2 && !tokenFile.empty() ? readFile(tokenFile) : "";
    auto sessionArg = [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", handle_.c_str()); };
    e = a.request("SelectDevices", sessionArg,
                  [&](sd_bus_message* m) {
                      int r = addEntry(m, "types", keyboardDevice);
                      if (r >= 0 && version >= 2) r = addEntry(m, "persist_mode", persistUntilRevoked);
                      if (r >= 0 && !token.empty()) r = addEntry(m, "restore_token", token);
                      return r;
                  },
                  callLimit, late, res, code);
    if (e) return e;
    if (code != 0)
        return plain::told(plain::errDesktopWontType, "portal", "SelectDevices answered " + std::to_string(code));

    e = a.request(
        "Start",
        [&](sd_bus_message* m) {
            int r = sessionArg(m);
            return r < 0 ? r : sd_bus_message_append(m, "s", "");
        },
        none, answerLimit, errUnanswered, res, code);
    if (e) return e;
    if (code == responseCancelled) return errRefused;
    if (code != 0) return plain::told(plain::errDesktopWontType, "portal", "Start answered " + std::to_string(code));
    if (!(res.devices & keyboardDevice)) return errRefused;
    if (!res.restoreToken.empty() && !tokenFile.empty()) keepToken(tokenFile, res.restoreToken);
    started_ = true;
    return {};
}

bool Session::active() {
    if (!bus_ || !started_ || closed_) return false;
    // Takes in what the bus sent meanwhile, such as the session's end.
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    return r >= 0 && !closed_;
}

Error Session::send(const std::vector<KeyEvent>& events, std::optional<std::chrono::milliseconds> repeatDelay) {
    // One event at a time, each answered before the next: the portal handles every call on a thread of its own, so
    // calls sent together reached the desktop out of order (seen: "AED-2\nOLWLLL…" for "ALLOWED-2\n", a release
    // overtaken by its press, and the key repeating). On a busy computer those threads can take most of a second
    // to pass a key on; a key is held at most from its press going out to its release being answered.
    std::map<std::uint32_t, Clock::time_point> down;
    std::chrono::milliseconds longest{0};
    for (const auto& ev : events) {
        auto sent = Clock::now();
        if (ev.pressed) down[ev.keysym] = sent;
        Msg call;
        int r = sd_bus_message_new_method_call(bus_, &call.m, service, objectPath, remoteDesktop,
                                               "NotifyKeyboardKeysym");
        if (r >= 0) r = sd_bus_message_append(call.m, "oa{sv}iu", handle_.c_str(), 0, static_cast<int>(ev.keysym),
                                              static_cast<std::uint32_t>(ev.pressed ? 1 : 0));
        if (r < 0) return busError("couldn't send a key to the desktop portal", r);
        BusError err;
        r = sd_bus_call(bus_, call.m, usec(callLimit), &err.e, nullptr);
        if (r == -ETIMEDOUT) return busError("the desktop portal didn't take a key in time", r);
        if (r < 0) {
            // The portal refuses keys for a session the desktop has ended.
            active();
            if (closed_) return errRevoked;
            return busError("the desktop portal refused a key", r, &err.e, errRevoked);
        }
        if (auto it = down.find(ev.keysym); !ev.pressed && it != down.end()) {
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second));
            down.erase(it);
        }
    }
    if (repeatDelay && longest >= *repeatDelay)
        return Error::wrap("Typed, but the desktop took " + std::to_string(longest.count()) +
                               " ms to pass a key on, longer than its key repeat delay (" +
                               std::to_string(repeatDelay->count()) +
                               " ms): the application may have typed the key twice. Check what arrived before "
                               "scanning again",
                           errSlowKey);
    return {};
}

void Session::close() {
    if (!bus_) return;
    if (!handle_.empty() && !closed_)
        sd_bus_call_method(bus_, service, handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, "");
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    handle_.clear();
    started_ = false;
    closed_ = false;
}

Offers ask() {
    Offers out;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) return Offers{"can't reach the session bus (" + std::string(std::strerror(-r)) + ")"};
    sd_bus_set_method_call_timeout(bus, usec(callLimit));
    std::uint32_t types = 0;
    BusError err;
    r = sd_bus_get_property_trivial(bus, service, objectPath, remoteDesktop, "AvailableDeviceTypes", &err.e, 'u',
                                    &types);
    if (r >= 0) {
        out.keyboard = types & keyboardDevice;
        BusError verr;
        sd_bus_get_property_trivial(bus, service, objectPath, remoteDesktop, "version", &verr.e, 'u', &out.version);
    } else if (!sd_bus_error_has_names(&err.e, SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                       SD_BUS_ERROR_INVALID_ARGS, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                       SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
        // No portal, or one without RemoteDesktop, is an answer; a bus that fails is not.
        out.error = "the desktop portal didn't answer (" +
                    std::string(err.e.message ? err.e.message : std::strerror(-r)) + ")";
    }
    sd_bus_flush_close_unref(bus);
    return out;
}

}  // namespace portal
