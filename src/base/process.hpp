// Running external tools by absolute path with an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

struct RunOptions {
    std::optional<std::vector<std::string>> env;  // complete environment; Korvane's own when absent
    std::optional<std::string> input;             // bytes for standard input; the null device when absent
    // When set, the tool runs in a process group of its own, and the whole group is killed once this has passed.
    std::optional<std::chrono::milliseconds> timeLimit;
};

struct RunResult {
    bool ok = false;        // started and exited with status 0
    bool timedOut = false;  // the time limit passed and the tool's process group was killed; `ok` is false
    std::string output;     // standard output and standard error, merged; empty when the tool could not start
};

// Runs `path` with `args` (argv[1..]) and waits for it, at most for `opts.timeLimit`. Output is read until the
// tool exits, not until every copy it left behind has closed the pipe.
RunResult runTool(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts = {});

// Starts `path` without waiting; the child is reaped in the background. Returns the error of starting it.
Error startTool(const std::string& path, const std::vector<std::string>& args);

// Starts `path` as the leader of a new session with standard streams on the null device; not waited for.
Error startDetached(const std::string& path, const std::vector<std::string>& args);

// Korvane's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// Korvane's own environment with LC_ALL=C.UTF-8, for desktop tools that read their arguments and input in the
// character locale: whatever locale Korvane was started in (none, "C", one that isn't installed), they read UTF-8.
// C.UTF-8 is built into every glibc.
std::vector<std::string> utf8Environment();
