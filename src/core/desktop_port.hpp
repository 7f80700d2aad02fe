// What the core and the control server ask of the desktop, which lies above the one and beside the other: the
// desktop's functions fill it in, and the startup connects them (connectLayers) before any thread starts, so no
// layer includes one above or beside it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

class App;

// Why the App delivers nothing: its own decisions, before the desktop is asked.
inline const Error errPaused{"Paused on the computer"};
inline const Error errNothingToType{"Nothing to type"};
// Only where nothing connected the port (a program that links the core alone).
inline const Error errNoDesktop{"No desktop to deliver to"};

// How long one run of a delivery tool may take before its process group is ended and the job fails: a stuck tool
// then costs one scan, not the connection. Typing grows with the characters typed (a 64 KiB code takes minutes).
struct ToolLimits {
    std::chrono::milliseconds typeBase{10'000};
    std::chrono::milliseconds typePerChar{20};
    std::chrono::milliseconds clipboard{5'000};
    std::chrono::milliseconds typing(std::size_t chars) const {
        return typeBase + typePerChar * static_cast<std::chrono::milliseconds::rep>(chars);
    }
};

// Each member is the desktop function of the same name (desktop/output.hpp, desktop/install.hpp). Plain pointers,
// set once: an unconnected port is all null, and its callers then deliver, note and install nothing.
struct DesktopPort {
    // The App's output loop and settings.
    std::pair<std::string, Error> (*deliver)(const std::string& code, const std::string& mode,
                                             const std::string& after, const ToolLimits& limits) = nullptr;
    void (*prepareDelivery)(const std::string& mode) = nullptr;
    void (*applyStartAtLogin)(App& app) = nullptr;
    // The control page: the Setup card's notes, the login item's switch and the uninstall button.
    std::vector<std::string> (*setupNotes)() = nullptr;
    bool (*canStartAtLogin)() = nullptr;
    Error (*uninstallFiles)(const std::string& dir) = nullptr;
};

// The one port. Constant-initialised, so a connection made during static initialisation (the tests') holds.
extern DesktopPort desktopPort;
