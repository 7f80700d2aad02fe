/*
 * Checks the shared state object that settings, scans, relay status and quitting go through. The
 * AppTest fixture gives a test its own folder, an app built on it and a listener that counts
 * notifications, so the final count shows which calls told the listeners. Methods that save return
 * an error that tests as true on failure. Save failures are forced by putting a folder where the
 * temporary file belongs. The last test covers Context, the tree of cancellable scopes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "core/app.hpp"
#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace {

// StartAtLogin is false and the other values are valid, so a test can change one field of a copy
// and compare whole Configs.
Config someConfig() { return Config{"AAAAAAAAAAAAAAAAAAAAAA", "type", "enter", false}; }

// Member order matters: app is built from dir and destroyed before it, so the folder outlives the
// app that saves into it.
class AppTest : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<App> app = newApp(someConfig(), dir.str(), "http://relay.test//");
    // Atomic because the racing-writers test notifies from several threads at once.
    std::atomic<int> changes = 0;
    void SetUp() override { app->addListener([this] { ++changes; }); }
};

TEST(NewApp, TrimsEveryTrailingSlashAndNothingElse) {
    TempDir dir;
    EXPECT_EQ(newApp(someConfig(), dir.str(), "https://a.example//")->server, "https://a.example");
    EXPECT_EQ(newApp(someConfig(), dir.str(), "https://a.example/x")->server, "https://a.example/x");
    auto app = newApp(someConfig(), dir.str(), "");
    // A new app already counts as connecting, with no error text, before anything has called
    // setRelay.
    EXPECT_EQ(app->relayState(), std::make_pair(std::string("connecting"), std::string()));
    EXPECT_FALSE(app->isPaused());
    EXPECT_TRUE(app->recentScans().empty());
}

// The fallback name depends on the input, not on the result: "" gives "this computer", but
// ".local" is cut down to an empty name and stays so.
TEST(ComputerName, DropsOneLowercaseLocalSuffix) {
    struct Case {
        const char* host;
        const char* want;
    } cases[] = {{"Studio-Mac.local", "Studio-Mac"}, {"Studio-Mac.LOCAL", "Studio-Mac.LOCAL"},
                 {"a.local.local", "a.local"},       {".local", ""},
                 {"", "this computer"},              {"plain", "plain"}};
    for (const auto& c : cases) EXPECT_EQ(computerNameFrom(c.host), c.want) << c.host;
}

TEST_F(AppTest, UpdateSettingsIgnoresInvalidValuesButAlwaysSaves) {
    // "Paste" fails because modes are case-sensitive, "" is no valid after value, and nullopt
    // leaves the login flag alone. None of this is an error to the caller.
    EXPECT_FALSE(app->updateSettings("Paste", "", std::nullopt));
    EXPECT_EQ(app->config(), someConfig());
    // The listener is told even though no setting changed.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(readText(dir.file("config.json")), encodeConfig(someConfig()));

    EXPECT_FALSE(app->updateSettings("copy", "tab", true));
    Config want = someConfig();
    want.Mode = "copy";
    want.After = "tab";
    want.StartAtLogin = true;
    EXPECT_EQ(app->config(), want);
    EXPECT_EQ(readText(dir.file("config.json")), encodeConfig(want));
}

TEST_F(AppTest, FailedSaveKeepsChangesInMemory) {
    // The save writes to a name holding this process's id, so a folder of exactly that name makes
    // it fail.
    std::filesystem::create_directory(dir.file("config.json." + std::to_string(::getpid()) + ".tmp"));
    EXPECT_TRUE(app->updateSettings("paste", "none", std::nullopt));
    // A failed save doesn't roll back: the new mode stays in memory and the listener still hears
    // of it.
    EXPECT_EQ(app->config().Mode, "paste");
    EXPECT_EQ(changes, 1);
}

TEST_F(AppTest, NewPairingSavesAndLeavesOnePendingSignal) {
    ASSERT_FALSE(app->newPairing());
    std::string first = app->config().Key;
    ASSERT_FALSE(app->newPairing());
    std::string second = app->config().Key;
    EXPECT_NE(first, second);
    EXPECT_NE(second, someConfig().Key);
    EXPECT_NE(readText(dir.file("config.json")).find(second), std::string::npos);
    // Two pairings left one signal between them: the first receive takes it and the second finds
    // nothing. A receiver must therefore read the current key rather than count signals.
    EXPECT_TRUE(app->reconnect.try_receive([](boost::system::error_code) {}));
    EXPECT_FALSE(app->reconnect.try_receive([](boost::system::error_code) {}));
    EXPECT_EQ(changes, 2);
}

TEST_F(AppTest, NewPairingWhoseSaveFailsKeepsKeyAndSendsNoSignal) {
    std::filesystem::create_directory(dir.file("config.json." + std::to_string(::getpid()) + ".tmp"));
    EXPECT_TRUE(app->newPairing());
    // The new key stays in memory here too, but unlike updateSettings a failed save skips both the
    // notification and the reconnect signal.
    EXPECT_NE(app->config().Key, someConfig().Key);
    EXPECT_FALSE(app->reconnect.try_receive([](boost::system::error_code) {}));
    EXPECT_EQ(changes, 0);
}

TEST_F(AppTest, RecentScansKeepTheNewest50AndAreCopies) {
    // Codes 0 to 50 go in, newest first, so the 51st pushes out "0" and leaves "50" at the front
    // and "1" at the back.
    for (int i = 0; i < 51; ++i) app->addScan(Scan{{}, std::to_string(i), true, "typed", ""});
    auto scans = app->recentScans();
    ASSERT_EQ(scans.size(), 50u);
    EXPECT_EQ(scans.front().Code, "50");
    EXPECT_EQ(scans.back().Code, "1");
    scans[0].Code = "changed";
    scans.clear();
    EXPECT_EQ(app->recentScans().front().Code, "50");
    app->clearScans();
    EXPECT_TRUE(app->recentScans().empty());
    // 51 additions and one clear make 52; reading the list doesn't notify.
    EXPECT_EQ(changes, 52);
}

TEST_F(AppTest, SetRelayStoresErrorTextAndClearsIt) {
    app->setRelay("offline", Error("boom"));
    EXPECT_EQ(app->relayState(), std::make_pair(std::string("offline"), std::string("boom")));
    app->setRelay("connecting", {});
    EXPECT_EQ(app->relayState(), std::make_pair(std::string("connecting"), std::string()));
    app->setPaused(false);
    // The third notification comes from setPaused(false) on an app that wasn't paused: setting the
    // same value still notifies.
    EXPECT_EQ(changes, 3);
}

TEST_F(AppTest, ListenerMayCallBackIntoTheApp) {
    int seen = 0;
    // This would hang if listeners ran while the app held a lock that these getters need. Seeing 1
    // also shows that the new value is stored before listeners run.
    app->addListener([&] { seen += app->isPaused() ? 1 : 0; (void)app->recentScans(); });
    app->setPaused(true);
    EXPECT_EQ(seen, 1);
}

TEST_F(AppTest, StopFromManyThreadsFiresOnce) {
    EXPECT_FALSE(app->quitFired());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { app->stop(); });
    for (auto& t : threads) t.join();
    app->stop();
    // Returns at once because quitting has already fired; a signal that woke only waiters present
    // at the time would block here.
    app->waitQuit();
    EXPECT_TRUE(app->quitFired());
}

TEST_F(AppTest, ConcurrentSavesEndWithTheLastChange) {
    // Writers race; whatever order their saves run in, the file must end equal to the settings in memory.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                // The offset by i makes the threads ask for different values at the same step, so
                // a save written out of order would leave a visible difference.
                for (int k = 0; k < 5; ++k) {
                    (void)app->updateSettings(std::string(modes[(i + k) % 4]), std::string(afters[(i + k) % 3]), std::nullopt);
                    if (k == 2) (void)app->newPairing();
                }
            });
        for (auto& t : threads) t.join();
        Config onDisk;
        ASSERT_TRUE(decodeConfig(readText(dir.file("config.json")), onDisk));
        // Which settings win depends on scheduling, so only the agreement of file and memory is
        // checked.
        ASSERT_EQ(onDisk, app->config()) << "round " << round;
    }
}

TEST(ContextTest, ChildEndsWithParentAndCallbacksRunOnce) {
    auto parent = Context::make();
    auto child = parent->child();
    std::atomic<int> calls = 0;
    child->onCancel([&] { ++calls; });
    // Adds 100 rather than 1, so a forgotten callback that still ran would stand out in the count.
    auto id = child->onCancel([&] { calls += 100; });
    child->forget(id);
    parent->cancel();
    parent->cancel();
    EXPECT_TRUE(child->done());
    EXPECT_EQ(calls, 1);
    child->onCancel([&] { ++calls; });  // already ended: runs at once
    EXPECT_EQ(calls, 2);

    auto other = Context::make();
    auto c2 = other->child();
    c2->cancel();
    // Cancelling passes from parent to child only, never upwards.
    EXPECT_FALSE(other->done());
}

}  // namespace
