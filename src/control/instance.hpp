// instance.json, where a running copy announces its control server, and the calls a later copy makes on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct UI;

struct Instance {
    long long Port = 0;
    std::string Token;
    long long PID = 0;
    std::string Version;  // from the ping; never in the file
    std::chrono::milliseconds timeLimit{2000};  // covers one whole call; tests shorten it

    Result<std::string> get(const std::string& method, const std::string& route) const;
    Error call(const std::string& method, const std::string& route) const;
    void show() const;
    void quit() const;
};
std::optional<Instance> decodeInstance(std::string_view text);
std::string encodeInstance(const Instance& in);
std::optional<Instance> findRunning(const std::string& dir);
void writeInstance(const std::string& dir, const UI& ui);
void removeInstance(const std::string& dir, const UI& ui);
