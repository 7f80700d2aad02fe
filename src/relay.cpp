// Placeholder until the relay client lands.
#include "relay.hpp"

std::string relayEndpoint(const std::string& server) { return server + "/tallyhop/api/ws"; }
Error friendly(const Error& err) { return err; }
void startRelayLoop(App&, const std::shared_ptr<Context>&) {}
