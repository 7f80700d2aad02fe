// Typing through the desktop portal: the key plan, which characters a keyboard layout can type, and the session's
// handshake against a fake portal on a private session bus (the permission asked, refused, unanswered, kept with a
// restore token, withdrawn), and when the question is asked and how long a scan waits for its answer. Typing into
// real windows through the real portal is tested under a headless GNOME and KDE (tests/browser/portal.test.mjs).
#ifdef __linux__
#include "desktop/linux/portal_keyboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/linux/plain_errors.hpp"
#include "desktop/linux/portal_session.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace portal;
using ::testing::HasSubstr;

// ---- The key plan

struct PlanCase {
    const char* name;
    std::string text;
    bool paste;
    AfterKey after;
    std::vector<std::uint32_t> taps;  // each pressed and released in turn; 0 stands for Control+V
    bool capsLock = false;
};

class KeyPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(KeyPlan, PressesAndReleasesEachKeyInOrder) {
    const auto& c = GetParam();
    std::vector<KeyEvent> want;
    for (auto sym : c.taps) {
        if (sym == 0) {
            want.insert(want.end(), {{XKB_KEY_Control_L, true}, {XKB_KEY_v, true}, {XKB_KEY_v, false},
                                     {XKB_KEY_Control_L, false}});
            continue;
        }
        want.push_back({sym, true});
        want.push_back({sym, false});
    }
    EXPECT_EQ(keyPlan(c.text, c.paste, c.after, c.capsLock), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyPlan,
    ::testing::Values(
        PlanCase{"CodeWithEnter", "A1", false, AfterKey::enter, {'A', '1', XKB_KEY_Return}},
        PlanCase{"LineFeedAndTabInTheCode", "a\n\tb", false, AfterKey::none, {'a', XKB_KEY_Return, XKB_KEY_Tab, 'b'}},
        PlanCase{"PasteThenTab", "", true, AfterKey::tab, {0, XKB_KEY_Tab}},
        PlanCase{"NothingToPress", "", false, AfterKey::none, {}},
        PlanCase{"UnknownAfterKeyPressesNothing", "x", false, afterKey("space"), {'x'}},
        PlanCase{"GreekAndCjkAsTheirKeysyms", "Ω中", false, AfterKey::none, {XKB_KEY_Greek_OMEGA, 0x1004e2d}},
        PlanCase{"CapsLockOffAroundTheKeysAndBackOn", "aB", true, AfterKey::enter,
                 {XKB_KEY_Caps_Lock, 'a', 'B', 0, XKB_KEY_Return, XKB_KEY_Caps_Lock}, true},
        PlanCase{"CapsLockLeftAloneWhenNothingIsPressed", "", false, AfterKey::none, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CapsLockLight, AnyKeyboardsLightCounts) {
    TempDir leds;
    auto led = [&](const std::string& name, const char* brightness) {
        std::filesystem::create_directories(leds.path / name);
        std::ofstream(leds.path / name / "brightness") << brightness;
    };
    EXPECT_FALSE(capsLockLit(leds.path.string()));
    led("input3::numlock", "1\n");
    led("input3::capslock", "0\n");
    EXPECT_FALSE(capsLockLit(leds.path.string()));
    led("input7::capslock", "1\n");
    EXPECT_TRUE(capsLockLit(leds.path.string()));
    EXPECT_FALSE(capsLockLit((leds.path / "missing").string()));
}

// ---- Which characters a layout can type

std::string keymapFor(const char* layouts) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", layouts, nullptr, nullptr};
    xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = map ? xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    std::string out = text ? text : "";
    std::free(text);
    xkb_keymap_unref(map);
    xkb_context_unref(ctx);
    return out;
}

struct LayoutCase {
    const char* name;
    const char* layouts;  // nullptr: the compositor's layout couldn't be read
    std::string text;
    std::optional<char32_t> missing;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, FindsTheFirstCharacterNoLayoutCanType) {
    const auto& c = GetParam();
    std::string keymap = c.layouts ? keymapFor(c.layouts) : "";
    if (c.layouts) {
        ASSERT_FALSE(keymap.empty()) << "xkeyboard-config has no " << c.layouts;
    }
    EXPECT_EQ(untypable(c.text, keymap), c.missing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(
        LayoutCase{"UsTypesGs1AndShiftedPunctuation", "us", "(01)04006381333931(10)AB-12/34~!@#$%^&*_+{}|:\"<>?\n\t",
                   std::nullopt},
        LayoutCase{"UsLacksGreek", "us", "AB-Ω", U'Ω'},
        LayoutCase{"UsLacksAccentedLatin", "us", "naïve", U'ï'},
        LayoutCase{"GermanHasEszettAndUmlauts", "de", "Straße-äöü", std::nullopt},
        LayoutCase{"GermanLacksCjk", "de", "ß中", U'中'},
        // The active layout can't be seen, so a character must be on every one: Latin isn't on the Greek layout.
        LayoutCase{"EveryLayoutMustHaveIt", "us,gr", "12-A", U'A'},
        LayoutCase{"DigitsOnEveryLayout", "us,gr", "5901234123457", std::nullopt},
        LayoutCase{"NoLayoutReadMeansAsciiOnly", nullptr, "(01)AB~\n", std::nullopt},
        LayoutCase{"NoLayoutReadRefusesTheRest", nullptr, "é", U'é'}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The handshake, against a fake portal on a private session bus

// What the fake portal does with Start, and what it was sent.
struct Script {
    std::uint32_t version = 1;
    std::optional<std::uint32_t> startCode = 0;  // none: answers only when the test calls answerStart
    std::uint32_t devices = 1;
    std::string newToken;  // handed out with Start when set
    std::chrono::milliseconds slowRelease{0};  // how long each key release waits for its answer
};

struct Seen {
    std::map<std::string, std::string> selectOptions;  // SelectDevices' options, numbers as text
    std::vector<KeyEvent> keys;
    std::vector<std::string> closedRequests;
    int sessionsClosed = 0;
    int starts = 0;
};

class FakePortal {
public:
    explicit FakePortal(const std::string& address, Script script) : script_(std::move(script)) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            throw std::runtime_error("fake portal: can't reach the bus");
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                 "org.freedesktop.portal.RemoteDesktop", remoteDesktop, this);
        sd_bus_add_fallback_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop/request",
                                   "org.freedesktop.portal.Request", request, nullptr, this);
        sd_bus_add_fallback_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop/session",
                                   "org.freedesktop.portal.Session", session, nullptr, this);
        sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard lock(mu_);
                    if (closeSession_) {
                        closeSession_ = false;
                        closed_ = true;
                        sd_bus_emit_signal(bus_, sessionPath_.c_str(), "org.freedesktop.portal.Session", "Closed",
                                           "a{sv}", 0);
                    }
                    if (startAnswer_ && !pendingStart_.empty()) {
                        answerStart(bus_, pendingStart_, *startAnswer_);
                        pendingStart_.clear();
                        startAnswer_.reset();
                    }
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                }
                sd_bus_wait(bus_, 20'000);
            }
        });
    }
    ~FakePortal() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    Seen seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Ends the session as a user withdrawing the permission does.
    void endSession() {
        std::lock_guard lock(mu_);
        closeSession_ = true;
    }
    // Answers the open question with `code` (0 allowed, 1 refused) once there is one: the user's answer.
    void answerStart(std::uint32_t code) {
        std::lock_guard lock(mu_);
        startAnswer_ = code;
    }

private:
    sd_bus* bus_ = nullptr;
    Script script_;
    Seen seen_;
    std::mutex mu_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool closeSession_ = false, closed_ = false;
    std::string sessionPath_;
    std::string pendingStart_;  // the request path of a Start not answered yet
    std::optional<std::uint32_t> startAnswer_;

    static FakePortal* self(void* data) { return static_cast<FakePortal*>(data); }

    // Reads an a{sv} of strings and unsigned numbers.
    static std::map<std::string, std::string> options(sd_bus_message* m) {
        std::map<std::string, std::string> out;
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* type = nullptr;
            sd_bus_message_read(m, "s", &key);
            sd_bus_message_peek_type(m, nullptr, &type);
            if (std::string(type) == "s") {
                const char* s = nullptr;
                sd_bus_message_read(m, "v", "s", &s);
                out[key] = s;
            } else if (std::string(type) == "u") {
                std::uint32_t u = 0;
                sd_bus_message_read(m, "v", "u", &u);
                out[key] = std::to_string(u);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        return out;
    }

    static std::string requestPath(sd_bus_message* m, const std::string& token) {
        std::string sender = sd_bus_message_get_sender(m) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    }

    // Answers a request method with its request path, then its Response with `results` appended by `fill`.
    static int respond(sd_bus_message* m, const std::string& path, std::uint32_t code,
                       const std::function<void(sd_bus_message*)>& fill) {
        sd_bus_reply_method_return(m, "o", path.c_str());
        sd_bus_message* sig = nullptr;
        sd_bus_message_new_signal(sd_bus_message_get_bus(m), &sig, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response");
        sd_bus_message_append(sig, "u", code);
        sd_bus_message_open_container(sig, 'a', "{sv}");
        fill(sig);
        sd_bus_message_close_container(sig);
        sd_bus_send(nullptr, sig, nullptr);
        sd_bus_message_unref(sig);
        return 1;
    }
    static void entry(sd_bus_message* m, const char* key, const char* type, const void* value) {
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", key);
        if (*type == 'u') sd_bus_message_append(m, "v", type, *static_cast<const std::uint32_t*>(value));
        else sd_bus_message_append(m, "v", type, static_cast<const char*>(value));
        sd_bus_message_close_container(m);
    }

    static int createSession(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* p = self(data);
        auto opts = options(m);
        p->sessionPath_ = "/org/freedesktop/portal/desktop/session/fake/" + opts["session_handle_token"];
        p->closed_ = false;
        return respond(m, requestPath(m, opts["handle_token"]), 0,
                       [&](sd_bus_message* s) { entry(s, "session_handle", "s", p->sessionPath_.c_str()); });
    }
    static int selectDevices(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* p = self(data);
        const char* session = nullptr;
        sd_bus_message_read(m, "o", &session);
        p->seen_.selectOptions = options(m);
        return respond(m, requestPath(m, p->seen_.selectOptions["handle_token"]), 0, [](sd_bus_message*) {});
    }
    static int start(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* p = self(data);
        const char *session = nullptr, *parent = nullptr;
        sd_bus_message_read(m, "os", &session, &parent);
        auto opts = options(m);
        ++p->seen_.starts;
        std::string path = requestPath(m, opts["handle_token"]);
        if (!p->script_.startCode) {
            p->pendingStart_ = path;
            return sd_bus_reply_method_return(m, "o", path.c_str());
        }
        sd_bus_reply_method_return(m, "o", path.c_str());
        p->answerStart(sd_bus_message_get_bus(m), path, *p->script_.startCode);
        return 1;
    }
    void answerStart(sd_bus* bus, const std::string& path, std::uint32_t code) {
        sd_bus_message* sig = nullptr;
        sd_bus_message_new_signal(bus, &sig, path.c_str(), "org.freedesktop.portal.Request", "Response");
        sd_bus_message_append(sig, "u", code);
        sd_bus_message_open_container(sig, 'a', "{sv}");
        entry(sig, "devices", "u", &script_.devices);
        if (!script_.newToken.empty()) entry(sig, "restore_token", "s", script_.newToken.c_str());
        sd_bus_message_close_container(sig);
        sd_bus_send(nullptr, sig, nullptr);
        sd_bus_message_unref(sig);
    }
    static int notify(sd_bus_message* m, void* data, sd_bus_error* err) {
        auto* p = self(data);
        const char* session = nullptr;
        std::int32_t sym = 0;
        std::uint32_t state = 0;
        sd_bus_message_read(m, "o", &session);
        options(m);
        sd_bus_message_read(m, "iu", &sym, &state);
        if (p->closed_) return sd_bus_error_set(err, SD_BUS_ERROR_ACCESS_DENIED, "Invalid session");
        p->seen_.keys.push_back({static_cast<std::uint32_t>(sym), state == 1});
        if (state == 0) std::this_thread::sleep_for(p->script_.slowRelease);
        return sd_bus_reply_method_return(m, "");
    }
    static int closeRequest(sd_bus_message* m, void* data, sd_bus_error*) {
        self(data)->seen_.closedRequests.push_back(sd_bus_message_get_path(m));
        return sd_bus_reply_method_return(m, "");
    }
    static int closeSession(sd_bus_message* m, void* data, sd_bus_error*) {
        ++self(data)->seen_.sessionsClosed;
        return sd_bus_reply_method_return(m, "");
    }
    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* data,
                        sd_bus_error*) {
        std::uint32_t v = std::string(name) == "version" ? self(data)->script_.version : 7;
        return sd_bus_message_append(reply, "u", v);
    }

    static constexpr sd_bus_vtable remoteDesktop[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CreateSession", "a{sv}", "o", createSession, 0),
        SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", selectDevices, 0),
        SD_BUS_METHOD("Start", "osa{sv}", "o", start, 0),
        SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", notify, 0),
        SD_BUS_PROPERTY("version", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AvailableDeviceTypes", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable request[] = {SD_BUS_VTABLE_START(0),
                                                SD_BUS_METHOD("Close", "", "", closeRequest, 0),
                                                SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable session[] = {SD_BUS_VTABLE_START(0),
                                                SD_BUS_METHOD("Close", "", "", closeSession, 0),
                                                SD_BUS_VTABLE_END};
};

// A private session bus (dbus-daemon) for one test, pointed at by DBUS_SESSION_BUS_ADDRESS.
class PortalSession : public ::testing::Test {
protected:
    TempDir dir;
    pid_t daemon = -1;
    std::string address;
    std::string tokenFile;

    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon (scripts/setup)";
        address = "unix:path=" + dir.path.string() + "/bus";
        std::ofstream(dir.path.string() + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
               "<listen>" + address + "</listen><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        std::string config = "--config-file=" + dir.path.string() + "/bus.conf";
        const char* argv[] = {"/usr/bin/dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr};
        // The daemon prints its address once it listens; its socket file exists a moment before, when a
        // connection is still refused.
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int spawned = posix_spawn(&daemon, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string printed;
        char buf[256];
        pollfd p{out[0], POLLIN, 0};
        while (spawned == 0 && printed.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            printed.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        ASSERT_EQ(spawned, 0);
        ASSERT_NE(printed.find('\n'), std::string::npos) << "dbus-daemon didn't start: " << printed;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        tokenFile = dir.path.string() + "/desktop-permission";
        // The fake portal answers at once; only the test of an unanswered question shortens the wait for it, so a
        // busy machine can't turn a slow answer into a refusal.
        callLimit = std::chrono::milliseconds{10'000};
        answerLimit = std::chrono::milliseconds{10'000};
    }
    void TearDown() override {
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            ::waitpid(daemon, nullptr, 0);
        }
        callLimit = std::chrono::milliseconds{3000};
        answerLimit = std::chrono::minutes{2};
    }

    std::string readToken() {
        std::ifstream in(tokenFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(PortalSession, AllowedSessionSendsEveryKeyInOrder) {
    FakePortal portal(address, {});
    Session s;
    Error e = s.start(tokenFile);
    ASSERT_FALSE(e) << e.text();
    EXPECT_TRUE(s.active());
    auto keys = keyPlan("Ab1", false, AfterKey::enter);
    ASSERT_FALSE(s.send(keys));
    EXPECT_EQ(portal.seen().keys, keys);
    // Only the keyboard is asked for, and a portal older than version 2 isn't asked to remember: it refuses that.
    EXPECT_EQ(portal.seen().selectOptions["types"], "1");
    EXPECT_FALSE(portal.seen().selectOptions.contains("persist_mode"));
}

TEST_F(PortalSession, RefusedOrKeyboardLeftOutIsRefused) {
    for (auto [code, devices] : {std::pair{1u, 1u}, {0u, 2u}}) {
        FakePortal portal(address, {.startCode = code, .devices = devices, .newToken = ""});
        Session s;
        Error e = s.start(tokenFile);
        EXPECT_TRUE(e.is(errRefused)) << code << "/" << devices << ": " << e.text();
        EXPECT_FALSE(s.active());
    }
}

// A Start that fails for another reason than the user's: a plain sentence for the clerk, the portal's answer logged.
TEST_F(PortalSession, StartFailingOtherwiseIsPlainAndLogged) {
    FakePortal portal(address, {.startCode = 2u, .devices = 1, .newToken = ""});
    CapturedLog log;
    Session s;
    Error e = s.start(tokenFile);
    EXPECT_TRUE(e.is(plain::errDesktopWontType)) << e.text();
    EXPECT_EQ(e.text(), "Couldn't type: this computer's desktop doesn't let Korvane type");
    EXPECT_THAT(log.text(), HasSubstr("portal: Start answered 2"));
}

TEST_F(PortalSession, UnansweredQuestionIsWithdrawn) {
    answerLimit = std::chrono::milliseconds{300};
    FakePortal portal(address, {.startCode = std::nullopt, .devices = 1, .newToken = ""});
    Session s;
    Error e = s.start(tokenFile);
    EXPECT_TRUE(e.is(errUnanswered)) << e.text();
    s.close();
    auto seen = portal.seen();
    ASSERT_EQ(seen.closedRequests.size(), 1u);
    EXPECT_THAT(seen.closedRequests[0], HasSubstr("/request/"));
    EXPECT_EQ(seen.sessionsClosed, 1);
}

TEST_F(PortalSession, RestoreTokenIsKeptPrivateAndOfferedNextTime) {
    {
        FakePortal portal(address, {.version = 2, .startCode = 0, .devices = 1, .newToken = "3f1c-first"});
        Session s;
        ASSERT_FALSE(s.start(tokenFile));
        EXPECT_EQ(portal.seen().selectOptions["persist_mode"], "2");
        EXPECT_FALSE(portal.seen().selectOptions.contains("restore_token"));
    }
    EXPECT_EQ(readToken(), "3f1c-first");
    EXPECT_EQ(modeOf(tokenFile), 0600u);

    // The next run offers it, and keeps the one the portal hands out in its place.
    FakePortal portal(address, {.version = 2, .startCode = 0, .devices = 1, .newToken = "3f1c-second"});
    Session s;
    ASSERT_FALSE(s.start(tokenFile));
    EXPECT_EQ(portal.seen().selectOptions["restore_token"], "3f1c-first");
    EXPECT_EQ(readToken(), "3f1c-second");
}

// A busy portal passes a release on late, and the application repeats the key meanwhile: the code is typed, but not
// reported as typed exactly when a key may have been held past the desktop's repeat delay.
TEST_F(PortalSession, KeyPossiblyHeldPastTheRepeatDelayFailsAfterEveryKey) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> repeatDelay;
        bool fails;
    };
    for (const auto& c : {Case{"held past the delay", std::chrono::milliseconds{100}, true},
                          Case{"well within the delay", std::chrono::milliseconds{60'000}, false},
                          Case{"keys don't repeat", std::nullopt, false}}) {
        FakePortal portal(address, {.version = 1, .startCode = 0, .devices = 1, .newToken = "",
                                    .slowRelease = std::chrono::milliseconds{150}});
        Session s;
        ASSERT_FALSE(s.start(tokenFile));
        auto keys = keyPlan("a", false, AfterKey::none);
        Error e = s.send(keys, c.repeatDelay);
        EXPECT_EQ(bool(e), c.fails) << c.name << ": " << e.text();
        if (c.fails) {
            EXPECT_TRUE(e.is(errSlowKey)) << c.name;
            EXPECT_THAT(e.text(), HasSubstr("may have typed the key twice")) << c.name;
        }
        EXPECT_EQ(portal.seen().keys, keys) << c.name;
    }
}

TEST_F(PortalSession, WithdrawnPermissionFailsTheKeysAndEndsTheSession) {
    FakePortal portal(address, {});
    Session s;
    ASSERT_FALSE(s.start(tokenFile));
    portal.endSession();
    for (int i = 0; i < 200 && s.active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    EXPECT_FALSE(s.active());
    // Sent anyway (the end may arrive between the check and the keys): refused, never typed.
    Error e = s.send(keyPlan("x", false, AfterKey::none));
    EXPECT_TRUE(e.is(errRevoked)) << e.text();
    EXPECT_TRUE(portal.seen().keys.empty());
}

TEST_F(PortalSession, NoPortalOnTheBusIsAnAnswerNotAnError) {
    Offers o = ask();
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(o.keyboard);
    FakePortal portal(address, {.version = 2, .startCode = 0, .devices = 1, .newToken = ""});
    o = ask();
    EXPECT_TRUE(o.keyboard);
    EXPECT_EQ(o.version, 2u);
}

// ---- When the user is asked: at start, with scans waiting a bounded time for the answer

class PortalTyping : public PortalSession {
protected:
    void SetUp() override {
        PortalSession::SetUp();
        if (IsSkipped()) return;
        // The restore token goes to this test's folder; no compositor to read a layout from means ASCII.
        ::setenv("KORVANE_CONFIG_DIR", dir.path.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        // Ending the bus ends a question left open, so its thread is done before the next test.
        PortalSession::TearDown();
        reset();
        scanWait = std::chrono::milliseconds{5000};
    }

    static bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
        return done();
    }
};

TEST_F(PortalTyping, AskedAtStartSoTheFirstScanTypesWithoutAsking) {
    FakePortal portal(address, {});
    prepare();
    ASSERT_TRUE(until([] { return permission() == Permission::allowed; }));
    prepare();  // the mode changed: nothing to ask again
    Error e = sendKeys("A1", false, AfterKey::enter);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(portal.seen().keys, keyPlan("A1", false, AfterKey::enter));
    EXPECT_EQ(portal.seen().starts, 1);
}

TEST_F(PortalTyping, ScanWhileTheQuestionIsOpenFailsSoonAndLeavesItOpen) {
    scanWait = std::chrono::milliseconds{200};
    FakePortal portal(address, {.startCode = std::nullopt, .devices = 1, .newToken = ""});
    prepare();
    ASSERT_TRUE(until([&] { return portal.seen().starts == 1; }));
    EXPECT_EQ(permission(), Permission::asking);
    Error e = sendKeys("A1", false, AfterKey::enter);
    EXPECT_TRUE(e.is(errAsking)) << e.text();
    EXPECT_TRUE(portal.seen().keys.empty());
    EXPECT_TRUE(portal.seen().closedRequests.empty());

    // The user answers the same question later; the next scan types without another.
    portal.answerStart(0);
    ASSERT_TRUE(until([] { return permission() == Permission::allowed; }));
    ASSERT_FALSE(sendKeys("B2", false, AfterKey::none));
    EXPECT_EQ(portal.seen().keys, keyPlan("B2", false, AfterKey::none));
    EXPECT_EQ(portal.seen().starts, 1);
}

TEST_F(PortalTyping, AnswerWithinTheScansWaitTypesTheScan) {
    FakePortal portal(address, {.startCode = std::nullopt, .devices = 1, .newToken = ""});
    prepare();
    ASSERT_TRUE(until([&] { return portal.seen().starts == 1; }));
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        portal.answerStart(0);
    });
    Error e = sendKeys("A1", false, AfterKey::enter);
    user.join();
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(portal.seen().keys, keyPlan("A1", false, AfterKey::enter));
}

// A key passed on late is the desktop's slowness, not a lost permission: the next scan types through the same session.
TEST_F(PortalTyping, KeyPassedOnLateKeepsTheSession) {
    // No compositor to read the repeat delay from: GNOME's 500 ms.
    FakePortal portal(address, {.version = 1, .startCode = 0, .devices = 1, .newToken = "",
                                .slowRelease = std::chrono::milliseconds{600}});
    Error e = sendKeys("a", false, AfterKey::none);
    EXPECT_TRUE(e.is(errSlowKey)) << e.text();
    e = sendKeys("b", false, AfterKey::none);
    EXPECT_TRUE(e.is(errSlowKey)) << e.text();
    EXPECT_EQ(portal.seen().starts, 1);
    EXPECT_EQ(portal.seen().sessionsClosed, 0);
    EXPECT_EQ(portal.seen().keys.size(), 4u);
}

TEST_F(PortalTyping, RefusedAtStartAsksAgainAtTheNextScan) {
    FakePortal portal(address, {.startCode = std::nullopt, .devices = 1, .newToken = ""});
    prepare();
    ASSERT_TRUE(until([&] { return portal.seen().starts == 1; }));
    portal.answerStart(1);
    ASSERT_TRUE(until([] { return permission() == Permission::refused; }));

    // The scan asks again rather than repeating the earlier refusal; refused again, it says so.
    std::thread user([&] {
        until([&] { return portal.seen().starts == 2; });
        portal.answerStart(1);
    });
    Error e = sendKeys("A1", false, AfterKey::enter);
    user.join();
    EXPECT_TRUE(e.is(errRefused)) << e.text();
    EXPECT_EQ(portal.seen().starts, 2);
    EXPECT_TRUE(portal.seen().keys.empty());
}

}  // namespace
#endif
