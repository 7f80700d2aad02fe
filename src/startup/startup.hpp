// The process entry: the startup order that connects the layers, the shutdown, uninstalling and the fatal-error
// path. The only folder that includes the desktop, the relay client and the control server together.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

// Points the core's desktop port at the desktop's own functions. Call once before any thread starts.
void connectLayers();

// Logs the message, shows the alert and ends the process with status 1.
[[noreturn]] void fatal(const std::string& message);

// --uninstall: quits a running copy first (so it can't write its files again), then removes the login item and the
// settings folder `dir`, then prints the closing message on stdout.
Error uninstall(const std::string& dir);

// Runs the whole program for argv[1..]; returns the exit status (or ends the process itself).
int run(const std::vector<std::string>& args);
