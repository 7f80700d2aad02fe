// The control server: the loopback HTTP server that serves the control page and its API, guarded by a host check
// and a random token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/app.hpp"

// OpenSSL declares a type named UI as well: keep its headers out of every file that includes this one.
struct UI {
    App& app;
    int port = 0;
    std::string token;

    std::string url() const;  // "http://127.0.0.1:<port>/?t=<token>"
    void open() const;        // opens url() in the browser; a failure is logged as "open window: <error>"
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
