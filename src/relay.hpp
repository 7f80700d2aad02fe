// The relay client: one WebSocket connection at a time, its keepalive, and the reconnect loop with its status.
#pragma once

#include <memory>
#include <string>

#include "app.hpp"
#include "error.hpp"

inline const Error errNewPairingKey{"new pairing key"};

// The relay endpoint for an origin: first "http" replaced by "ws", then "/tallyhop/api/ws".
std::string relayEndpoint(const std::string& server);

// One of the four sentences shown to the user for a connection error.
Error friendly(const Error& err);

// Starts the relay loop on the App's io_context; it runs until `ctx` ends and never touches the state after that.
void startRelayLoop(App& app, const std::shared_ptr<Context>& ctx);
