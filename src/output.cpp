#include "output.hpp"

#include <utf8proc.h>

#include <boost/asio/experimental/channel_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app.hpp"
#include "log.hpp"

bool dryRun = false;
KeySender keySender = sendKeys;

namespace {

// The pause between pasting and the after-key, so the target application has taken the paste before the key
// arrives.
constexpr auto pastePause = std::chrono::milliseconds{40};

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when the first byte starts
// none (a stray continuation byte, an overlong form, a surrogate, a truncated sequence or a value past U+10FFFF).
std::size_t decode(std::string_view s, char32_t& cp) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    unsigned c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2)) return 0;
        cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
        cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        return 4;
    }
    return 0;
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp) {
    if (cp == U' ') return true;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string_view successAction(std::string_view mode) {
    if (mode == "type") return "typed";
    if (mode == "type-copy") return "typed-copied";
    if (mode == "paste") return "pasted";
    if (mode == "copy") return "copied";
    return "";
}

}  // namespace

void initOutput() {
    const char* v = std::getenv("KORVANE_DRY_RUN");
    dryRun = v != nullptr && std::string_view(v) == "1";
    keySender = sendKeys;
}

std::pair<std::string, Error> deliver(const std::string& code, const std::string& mode, const std::string& after,
                                      const ToolLimits& limits) {
    if (dryRun) {
        std::string action(successAction(mode));
        logLine("DRY RUN " + action + " " + quoted(code) + ", then " + after);
        return {action, {}};
    }
    if (mode == "copy") return {"copied", setClipboard(code, limits)};
    if (mode == "paste") {
        if (Error e = setClipboard(code, limits)) return {"", e};
        if (Error e = keySender("", true, "", limits)) return {"", e};
        if (after == "none") return {"pasted", {}};
        std::this_thread::sleep_for(pastePause);
        return {"pasted", keySender("", false, after, limits)};
    }
    std::string action = "typed";
    if (mode == "type-copy") {
        if (Error e = setClipboard(code, limits)) logLine("typed without copying: " + e.text());
        else action = "typed-copied";
    }
    return {action, keySender(code, false, after, limits)};
}

std::string clean(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    // Dropping every carriage return covers both rules: a CRLF pair becomes its line feed, a lone one goes.
    while (!code.empty()) {
        char32_t cp = 0;
        std::size_t n = decode(code, cp);
        if (n == 0) {
            out += replacementChar;
            n = 1;
        } else if (!isControl(cp) || cp == U'\t' || cp == U'\n') {
            out.append(code.substr(0, n));
        }
        code.remove_prefix(n);
    }
    return out;
}

std::size_t countChars(std::string_view s) {
    std::size_t count = 0;
    while (!s.empty()) {
        char32_t cp = 0;
        std::size_t n = decode(s, cp);
        s.remove_prefix(n == 0 ? 1 : n);
        ++count;
    }
    return count;
}

void segments(std::string_view text, const std::function<void(std::string_view, std::string_view)>& receiver) {
    // Tab and line feed never occur inside a multi-byte UTF-8 sequence, so splitting bytes splits characters.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\n' && c != '\t') continue;
        if (i > start) receiver(text.substr(start, i - start), "");
        receiver("", c == '\n' ? "enter" : "tab");
        start = i + 1;
    }
    if (start < text.size()) receiver(text.substr(start), "");
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    char esc[16];
    while (!s.empty()) {
        char32_t cp = 0;
        std::size_t n = decode(s, cp);
        if (n == 0) {
            // Cleaned codes are valid UTF-8; a stray byte still shows as itself rather than as a guess.
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[0]));
            out += esc;
            n = 1;
        } else if (cp == U'"' || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (isPrintable(cp)) {
            out.append(s.substr(0, n));
        } else {
            std::snprintf(esc, sizeof esc, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
            out += esc;
        }
        s.remove_prefix(n);
    }
    out += '"';
    return out;
}

namespace {

// Where a waiting receive leaves its job and where the end of the context wakes the loop. The end needs no help
// from the network thread, and a receive abandoned at the end may still fill it later, so it is shared.
struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::optional<std::pair<boost::system::error_code, Job>> got;
};

}  // namespace

void App::outputLoop(const std::shared_ptr<Context>& ctx) {
    auto box = std::make_shared<Mailbox>();
    auto hook = ctx->onCancel([this, box] {
        {
            std::lock_guard lock(box->mu);
            box->ended = true;
        }
        box->cv.notify_all();
        jobs.cancel();  // completes the receive left waiting
    });

    while (!ctx->done()) {
        // A job already queued is taken here, on this thread, without a hand-off.
        std::optional<Job> ready;
        if (jobs.try_receive([&](boost::system::error_code ec, Job j) {
                if (!ec) ready = std::move(j);
            })) {
            if (ready) handle(std::move(*ready));
            continue;
        }

        // Otherwise wait. The handler runs on the network thread that sent the job; asio::use_future would pass it
        // on to a thread of Asio's own first, a second hand-off per job.
        jobs.async_receive([box](boost::system::error_code ec, Job j) {
            {
                std::lock_guard lock(box->mu);
                box->got.emplace(ec, std::move(j));
            }
            box->cv.notify_all();
        });
        std::unique_lock lock(box->mu);
        box->cv.wait(lock, [&] { return box->got || box->ended; });
        if (box->ended) break;
        auto [ec, j] = std::move(*box->got);
        box->got.reset();
        lock.unlock();
        if (ec == boost::asio::experimental::channel_errc::channel_closed) break;
        if (!ec) handle(std::move(j));
    }
    ctx->forget(hook);
}

void App::handle(Job j) {
    Config cfg = config();
    std::string code = clean(j.code);
    std::size_t n = countChars(code);

    std::string action;
    Error err;
    if (isPaused() && !j.test) err = errPaused;
    else if (code.empty()) err = errNothingToType;
    else std::tie(action, err) = deliver(code, cfg.Mode, cfg.After, timing.tools);

    bool ok = !err;
    if (err) logLine("scan not delivered (" + std::to_string(n) + " characters): " + err.text());
    else logLine("scan " + action + " (" + std::to_string(n) + " characters)");

    if (!j.test) addScan(Scan{std::chrono::system_clock::now(), code, ok, action, err.text()});

    if (j.reply) {
        try {
            j.reply(ok, action, err.text());
        } catch (...) {
            // The reply belongs to its producer; whatever it does must not stop the loop.
        }
    }
}
