// Driving the fake tool from tests: its settings live in the environment, and it records each run to a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"

struct FakeCall {
    long long start = 0, end = 0;  // CLOCK_MONOTONIC nanoseconds at the tool's start and just before it exits
    long pid = 0, sid = 0;
    long child = 0;                 // the child a hanging run started
    std::string sigpipe;            // "ignored" or "default"
    std::string fds;                // descriptors above 2 it inherited, comma-separated
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;
    std::string input;

    // Every value of NAME in the environment, in order.
    std::vector<std::string> envValues(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0) out.push_back(e.substr(name.size() + 1));
        return out;
    }
};

// The calls recorded in `path`; none when the file is missing.
inline std::vector<FakeCall> readFakeCalls(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();

    // A tool that is still writing its record (a started one runs on its own time) leaves it cut short: the
    // calls are those recorded whole.
    std::vector<FakeCall> calls;
    bool whole = true;
    std::size_t pos = 0;
    auto line = [&] {
        std::size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) {
            whole = false;
            nl = s.size();
        }
        std::string l = s.substr(pos, nl - pos);
        pos = nl + 1;
        return l;
    };
    while (pos < s.size()) {
        std::string l = line();
        if (!whole) break;
        std::string key = l.substr(0, l.find(' '));
        std::string val = l.find(' ') == std::string::npos ? "" : l.substr(l.find(' ') + 1);
        if (key == "call") {
            calls.emplace_back();
            continue;
        }
        if (calls.empty()) break;
        FakeCall& c = calls.back();
        if (key == "start") c.start = std::atoll(val.c_str());
        else if (key == "end") c.end = std::atoll(val.c_str());
        else if (key == "pid") c.pid = std::atol(val.c_str());
        else if (key == "sid") c.sid = std::atol(val.c_str());
        else if (key == "child") c.child = std::atol(val.c_str());
        else if (key == "sigpipe") c.sigpipe = val;
        else {
            std::size_t n = std::strtoull(val.c_str(), nullptr, 10);
            if (pos + n >= s.size()) {
                whole = false;
                break;
            }
            std::string bytes = s.substr(pos, n);
            pos += n + 1;
            if (key == "fds") c.fds = bytes;
            else if (key == "arg") c.argv.push_back(bytes);
            else if (key == "env") c.env.push_back(bytes);
            else if (key == "stdin") c.input = bytes;
        }
    }
    if (!calls.empty() && (!whole || calls.back().end == 0)) calls.pop_back();
    return calls;
}

// Waits until `path` holds at least `n` calls (a started tool runs on its own time); gives up after 10 s.
inline std::vector<FakeCall> waitForFakeCalls(const std::string& path, std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    for (;;) {
        auto calls = readFakeCalls(path);
        if (calls.size() >= n || std::chrono::steady_clock::now() > deadline) return calls;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

#ifdef FAKE_TOOL
// Puts the fake tool in `dir` under each of `names`, as links that all record to `dir`/calls (so one record shows which
// ran, in what order), and clears in `env` every setting it reads, for all tools and for each name. A test sets what
// it wants afterwards.
inline void installFakeTools(const std::string& dir, const std::vector<std::string>& names, ScopedEnv& env) {
    for (const auto& name : names) ASSERT_EQ(::symlink(FAKE_TOOL, (dir + "/" + name).c_str()), 0) << name;
    for (std::string setting : {"OUTPUT", "STDERR", "STATUS", "ECHO", "HANG"}) {
        env.set("FAKE_" + setting, std::nullopt);
        for (const auto& name : names) env.set("FAKE_" + setting + "_" + name, std::nullopt);
    }
    env.set("FAKE_RECORD", dir + "/calls");
}
#endif
