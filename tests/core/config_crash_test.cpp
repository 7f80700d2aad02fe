// Crash safety of config.json: a process killed at any moment while it saves leaves a whole, valid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/app.hpp"
#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace {

// The child: changes settings as fast as it can until it is killed; tells the parent once it has saved.
[[noreturn]] void changeSettingsForever(const std::string& dir, int readyFd) {
    auto app = newApp(loadConfig(dir).value, dir, "http://127.0.0.1:9");
    char c = 1;
    (void)::write(readyFd, &c, 1);
    for (unsigned i = 0;; ++i) {
        (void)app->updateSettings(std::string(modes[i % 4]), std::string(afters[i % 3]), std::nullopt);
        if (i % 7 == 0) (void)app->newPairing();
    }
}

// 1,000 kills in all, in four shards that ctest runs side by side.
class ConfigCrash : public testing::TestWithParam<int> {};

TEST_P(ConfigCrash, KilledWhileSavingLeavesAWholeValidFile) {
    TempDir tmp;
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 3000);
    for (int round = 0; round < 250; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();  // this test's process has no other threads
        ASSERT_GE(pid, 0);
        if (pid == 0) changeSettingsForever(tmp.str(), ready[1]);
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        std::string text = readText(tmp.file("config.json"));
        Config got;
        ASSERT_TRUE(decodeConfig(text, got)) << "round " << round << ": " << text;
        ASSERT_EQ(encodeConfig(got), text) << "round " << round;
        ASSERT_TRUE(validMode(got.Mode) && validAfter(got.After) && got.Key.size() == 22) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, ConfigCrash, testing::Range(0, 4));

}  // namespace
