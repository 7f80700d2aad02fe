// The settings record, its file config.json, the valid-value sets and the pairing key.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct Config {
    std::string Key;
    std::string Mode = "type";
    std::string After = "enter";
    bool StartAtLogin = true;

    bool operator==(const Config&) const = default;
};

inline constexpr std::array<std::string_view, 4> modes{"type", "type-copy", "paste", "copy"};
inline constexpr std::array<std::string_view, 3> afters{"enter", "tab", "none"};
bool validMode(std::string_view m);
bool validAfter(std::string_view a);

// A new pairing key: 16 secure random bytes in unpadded base64url (22 characters). Fails only when the random
// source does.
Result<std::string> newKey();
std::string base64url(std::string_view bytes);

// Reads config.json in `dir`, repairs it and always saves it back.
Result<Config> loadConfig(const std::string& dir);
// Writes config.json through a temporary file of this process's own (config.json.<pid>.tmp) and a rename; the
// temporary file is flushed to disk first.
Error saveConfig(const std::string& dir, const Config& cfg);

// The six-line written form.
std::string encodeConfig(const Config& cfg);
// Applies a file's members to `cfg` by the lenient reading rules; false when the file is invalid.
bool decodeConfig(std::string_view text, Config& cfg);
