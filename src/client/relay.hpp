// The relay client: one WebSocket connection at a time, its keepalive, and the reconnect loop with its status.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/app.hpp"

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
// The id the relay asks about in {"type":"ask","id":"…"}; none for any other message.
std::optional<std::string> decodeQuestion(std::string_view message);

// The acknowledgement written for one scan: action, error, id, ok, type, compact.
std::string ackMessage(const std::string& id, bool ok, const std::string& action, const std::string& error);

// What a relay may offer beyond scans and acknowledgements, named in its answer to the upgrade. Korvane sends each
// message only to a relay that named it, so a relay that offers none of them works as before:
// - run: {"type":"hello","run":"<this run's name>"} first; the relay then passes a scan without an answer on again
//   only to the same run, whose memory of ids answers it without typing it twice;
// - paused: {"type":"paused","paused":true|false} at once and at every change, for the phones to show;
// - replaced: {"type":"replaced"} before a new pairing key closes the old pairing's connection;
// - ask (with run): the hello says "features":["ask"]; the relay may then ask {"type":"ask","id":"…"} what became of
//   an id it passed on to this run, and hears the ack (now, or when its job ends), {"type":"not-taken","id":"…"} or
//   {"type":"unknown","id":"…"}. Nothing is typed by asking.
inline constexpr std::string_view featuresHeader = "Korvane-Relay-Features";
struct RelayFeatures {
    bool run = false, paused = false, replaced = false, ask = false;
};
RelayFeatures parseFeatures(std::string_view header);
std::string helloMessage(const std::string& run, bool ask);
// Korvane's answer to a question short of the ack: `type` is "not-taken" or "unknown".
std::string questionAnswer(std::string_view type, const std::string& id);
std::string pausedMessage(bool paused);
