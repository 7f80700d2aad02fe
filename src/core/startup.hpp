// The process entry's startup order and shutdown, the settings folder and the fatal-error path.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

// KORVANE_CONFIG_DIR when set and not empty, else the user's configuration folder joined with "Korvane";
// created with mode 0700 and missing parents.
Result<std::string> configDir();

// Logs the message, shows the alert and ends the process with status 1.
[[noreturn]] void fatal(const std::string& message);

// Runs the whole program for argv[1..]; returns the exit status (or ends the process itself).
int run(const std::vector<std::string>& args);
