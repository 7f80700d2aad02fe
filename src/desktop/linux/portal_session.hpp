// A RemoteDesktop portal session with the keyboard device, over sd-bus with every wait bounded: the user's
// permission (or the restore token kept from an earlier one), the session's end, and keysyms sent through it.
// A libei path would start the same session and ask for ConnectToEIS instead of sending keysyms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/linux/portal_keyboard.hpp"

struct sd_bus;

namespace portal {

class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { close(); }

    // Connects to the session bus and starts a session with the keyboard, asking the user unless a restore token
    // kept in `tokenFile` still holds; a new token is kept there. errRefused when the user said no.
    Error start(const std::string& tokenFile);
    // True while the session is started and the desktop hasn't ended it.
    bool active();
    // Sends the events one at a time, each once the last is answered; success when the portal accepted them all.
    // With `repeatDelay`, a key that may have been held that long fails the keys once all are sent: the application
    // then repeats it.
    Error send(const std::vector<KeyEvent>& events,
               std::optional<std::chrono::milliseconds> repeatDelay = std::nullopt);
    void close();

private:
    sd_bus* bus_ = nullptr;
    std::string handle_;  // the session's object path
    bool started_ = false;
    bool closed_ = false;
    int requests_ = 0;
    friend struct Access;
};

// Asks the session bus's portal what RemoteDesktop offers.
Offers ask();

}  // namespace portal
