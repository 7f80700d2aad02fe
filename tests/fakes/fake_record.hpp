// Reading what the fake tool recorded: one call per run, in the order the runs ended.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct FakeCall {
    long long start = 0, end = 0;  // CLOCK_MONOTONIC nanoseconds at the tool's start and just before it exits
    long pid = 0, sid = 0;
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

    std::vector<FakeCall> calls;
    std::size_t pos = 0;
    auto line = [&] {
        std::size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) nl = s.size();
        std::string l = s.substr(pos, nl - pos);
        pos = nl + 1;
        return l;
    };
    while (pos < s.size()) {
        std::string l = line();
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
        else {
            std::size_t n = std::strtoull(val.c_str(), nullptr, 10);
            std::string bytes = s.substr(pos, n);
            pos += n + 1;
            if (key == "fds") c.fds = bytes;
            else if (key == "arg") c.argv.push_back(bytes);
            else if (key == "env") c.env.push_back(bytes);
            else if (key == "stdin") c.input = bytes;
        }
    }
    return calls;
}
