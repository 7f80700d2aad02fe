// The relay client: one WebSocket connection at a time, its keepalive, and the reconnect loop with its status.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/error.hpp"

inline const Error errNewPairingKey{"new pairing key"};

// The relay endpoint for an origin: first "http" replaced by "ws", then "/tallyhop/api/ws".
std::string relayEndpoint(const std::string& server);

// One of the four sentences shown to the user for a connection error.
Error friendly(const Error& err);

// Starts the relay loop on the App's io_context; it runs until `ctx` ends and never touches the state after that.
void startRelayLoop(App& app, const std::shared_ptr<Context>& ctx);

// Runs one relay connection on the App's io_context from dial to end; the future holds the error that ended it.
std::future<Error> startConnect(App& app, const std::shared_ptr<Context>& ctx);

// A scan message's id and code; none when the message is not a scan.
struct ScanMessage {
    std::string id;
    std::string code;
};
std::optional<ScanMessage> decodeScan(std::string_view message);

// The acknowledgement written for one scan: action, error, id, ok, type, compact.
std::string ackMessage(const std::string& id, bool ok, const std::string& action, const std::string& error);
