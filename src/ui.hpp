// The control window: the loopback HTTP server with its API, the pairing link and its QR code, the instance file
// and the handover calls between copies.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "error.hpp"

// OpenSSL declares a type named UI as well: keep its headers out of every file that includes this one.
struct UI {
    App& app;
    int port = 0;
    std::string token;

    std::string url() const;  // "http://127.0.0.1:%d/?t=%s"
    void open() const;        // opens url() in the browser; logs "open window: %v" on failure
};

// Opens 127.0.0.1:0, makes the token and serves on the App's io_context.
Result<std::unique_ptr<UI>> startUI(App& app);

// The body of a settings change; an absent or null member leaves that setting alone. None when the body is not a
// JSON object or a member has the wrong type.
struct SettingsChange {
    std::string mode, after;
    std::optional<bool> startAtLogin, paused;
};
std::optional<SettingsChange> decodeSettings(std::string_view body);

// Starts the browser tool with the address; returns the error of starting it.
Error openBrowser(const std::string& address);

// The pairing link and its QR code.
std::string pairURL(App& app);
std::string queryEscape(std::string_view s);
std::string qrSVG(const std::string& text);  // "" when the text is too long

// instance.json and the handover calls.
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
