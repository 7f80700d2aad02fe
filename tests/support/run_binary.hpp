// Runs a program of this build as a user would: chosen arguments and environment, output captured.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct BinaryRun {
    int status = -1;  // exit status, or -1 when it was killed or timed out
    std::string output;  // standard output and standard error
};

// Runs `path` with `args`, the current environment changed by `env` ("NAME=value" sets, "NAME" removes), and
// waits at most `timeoutMs` (then kills it).
BinaryRun runBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, int timeoutMs = 10'000);

// Starts `path` in the background with output to `logFile`; returns its pid.
int startBinary(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& logFile);

// Builds an environment from the current one changed by `changes`.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// A complete environment, used as it is.
struct FullEnvironment {
    std::vector<std::string> vars;
};

// What a user's program would see without a desktop session, so no dialog can open and wait for a click: PATH of the
// system folders, the sanitizers' options, and `set` ("NAME=value").
FullEnvironment cleanEnvironment(const std::vector<std::string>& set);

BinaryRun runBinary(const std::string& path, const std::vector<std::string>& args, const FullEnvironment& env,
                    int timeoutMs = 10'000);
int startBinary(const std::string& path, const std::vector<std::string>& args, const FullEnvironment& env,
                const std::string& logFile);

// A program started in the background as startBinary starts it; killed and reaped when it goes.
class StartedBinary {
public:
    StartedBinary(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  std::string logFile);
    ~StartedBinary();
    StartedBinary(const StartedBinary&) = delete;
    StartedBinary& operator=(const StartedBinary&) = delete;

    int pid() const { return pid_; }
    // What it has written so far.
    std::string output() const;

private:
    int pid_ = -1;
    std::string log_;
};

// The changes to the environment that run the real program in dry run with its settings and home in `dir`.
std::vector<std::string> dryRunIn(const std::string& dir);
