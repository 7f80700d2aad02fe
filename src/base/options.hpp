// The command line: four options, each with one or two leading dashes.
#pragma once

#include <string>
#include <vector>

struct Options {
    std::string server;
    bool background = false;
    bool daemon = false;
    bool uninstall = false;
};

struct ParsedOptions {
    Options opts;
    int exitStatus = -1;  // -1: go on; 0: help was asked for; 2: malformed command line
    std::string message;  // what to print on standard error when exiting
};

// Reads argv[1..]; stops at the first non-option argument or after "--".
ParsedOptions parseOptions(const std::vector<std::string>& args);
std::string usage();
