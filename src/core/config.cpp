/*
 * Loads, repairs and saves the settings as JSON in config.json. loadConfig decodes the file over
 * the defaults, replaces a short key and unlisted mode or after values, then passes the result to
 * saveConfig, so a first start also leaves a file on disk. saveConfig writes a temporary file and
 * renames it over the real one.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.hpp"
#include "base/platform.hpp"

namespace {

// Reads errno as it stands at the call, so callers build the message before a close or unlink can
// overwrite it.
std::string sysError(const std::string& op, const std::string& path) {
    return op + " " + path + ": " + std::strerror(errno);
}

// Reads a whole file; ENOENT is reported through `missing`.
Result<std::string> readFile(const std::string& path, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT counts as missing: after a permission error, say, loadConfig stops instead
        // of replacing the file.
        missing = errno == ENOENT;
        return {"", Error(sysError("open", path))};
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e(sysError("read", path));
            ::close(fd);
            return {"", e};
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {data, {}};
}

}  // namespace

bool validMode(std::string_view m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); }
bool validAfter(std::string_view a) { return std::find(afters.begin(), afters.end(), a) != afters.end(); }

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Without the cast, a char of 0x80 or above could be negative, and its sign bits would spoil
    // the whole group.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and two give three, with zero bits filling the last.
    // 0xFF alone becomes 0xFF0000, whose top six-bit groups are 63 and 48: "_w".
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
    }
    return out;
}

Result<std::string> newKey() {
    auto bytes = randomBytes(16);
    if (bytes.err) return {"", bytes.err};
    return {base64url(bytes.value), {}};
}

std::string encodeConfig(const Config& cfg) {
    return "{\n"
           "  \"key\": " + jsonString(cfg.Key) + ",\n"
           "  \"mode\": " + jsonString(cfg.Mode) + ",\n"
           "  \"after\": " + jsonString(cfg.After) + ",\n"
           "  \"startAtLogin\": " + (cfg.StartAtLogin ? "true" : "false") + "\n"
           "}";
}

bool decodeConfig(std::string_view text, Config& cfg) {
    auto v = parseJson(text);
    if (!v) return false;
    // Decoded into a copy, so a failure partway leaves the caller's cfg untouched.
    Config out = cfg;
    if (!decodeObject(*v, {{"key", jsonText(out.Key)},
                           {"mode", jsonText(out.Mode)},
                           {"after", jsonText(out.After)},
                           {"startAtLogin", jsonFlag(out.StartAtLogin)}}))
        return false;
    cfg = out;
    return true;
}

Result<Config> loadConfig(const std::string& dir) {
    Config cfg;
    bool missing = false;
    auto file = readFile(dir + "/config.json", missing);
    if (file.err && !missing) return {cfg, file.err};
    if (!file.err && !decodeConfig(file.value, cfg)) cfg = Config{};  // an invalid file counts as a whole
    // Sixteen bytes encode as five groups of four characters plus two for the last byte, 22 in
    // all. The empty default and any shorter key are replaced; a longer one is kept as it is.
    if (cfg.Key.size() < 22) {
        auto key = newKey();
        if (key.err) return {cfg, key.err};
        cfg.Key = key.value;
    }
    if (!validMode(cfg.Mode)) cfg.Mode = "type";
    if (!validAfter(cfg.After)) cfg.After = "enter";
    // The config is returned even when the save fails, with the save's error beside it. Saving
    // here lets a new key survive to the next start.
    return {cfg, saveConfig(dir, cfg)};
}

Error saveConfig(const std::string& dir, const Config& cfg) {
    // A name of this process's own: two copies starting together must not write into each other's file.
    const std::string tmp = dir + "/config.json." + std::to_string(::getpid()) + ".tmp";
    const std::string path = dir + "/config.json";
    const std::string text = encodeConfig(cfg);

    // The file holds the key, so it is created for its owner alone, and the rename carries that
    // mode over to config.json.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error(sysError("open", tmp));
    // With a name per process, a file left behind by a failed save would never be reused: remove it.
    auto fail = [&](Error e) {
        ::unlink(tmp.c_str());
        return e;
    };
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e(sysError("write", tmp));
            ::close(fd);
            return fail(e);
        }
        off += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so a power cut leaves the old file or the new one, never a half one.
    if (::fsync(fd) != 0) {
        Error e(sysError("sync", tmp));
        ::close(fd);
        return fail(e);
    }
    if (::close(fd) != 0) return fail(Error(sysError("close", tmp)));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(Error("rename " + tmp + " " + path + ": " + std::strerror(errno)));
    // Syncing the folder makes the rename itself last through a power cut. Errors are ignored, as
    // the new file is already in place.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}
