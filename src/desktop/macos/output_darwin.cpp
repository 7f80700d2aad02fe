// Keystrokes through System Events and the clipboard through pbcopy. The texts are built the same on every system;
// only the tools behind `toolPaths` are macOS's own.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "desktop/macos/output_darwin.hpp"

const Error errNotAllowed{
    "macOS hasn't allowed typing yet: in System Settings > Privacy & Security > Accessibility, turn on Korvane"};

namespace {

// macOS virtual key codes by key name; "none" has no entry and presses nothing.
constexpr std::pair<std::string_view, std::string_view> keyCodes[] = {{"enter", "36"}, {"tab", "48"}};

std::string_view keyCode(std::string_view name) {
    for (const auto& [key, code] : keyCodes)
        if (key == name) return code;
    return {};
}

bool isSpace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The text without leading and trailing Unicode white space.
std::string trimSpace(std::string_view s) {
    std::size_t first = s.size(), end = 0, at = 0;
    forEachChar(s, [&](char32_t cp, std::string_view bytes) {
        if (!isSpace(cp)) {
            first = std::min(first, at);
            end = at + bytes.size();
        }
        at += bytes.size();
    });
    return first < end ? std::string(s.substr(first, end - first)) : std::string();
}

bool mentionsRefusal(std::string_view out) {
    return out.find("1002") != out.npos || out.find("1743") != out.npos || out.find("not allowed") != out.npos;
}

}  // namespace

namespace darwin {

Error sendKeys(const std::string& text, bool paste, AfterKey after, const ToolLimits& limits) {
    std::string lines;
    auto add = [&](std::string_view line) {
        lines += '\n';
        lines += line;
    };
    segments(text, [&](std::string_view run, std::string_view key) {
        if (!run.empty()) add("keystroke " + appleString(run));
        else add("key code " + std::string(keyCode(key)));
    });
    if (paste) add("keystroke \"v\" using command down");
    if (auto code = keyCode(afterKeyName(after)); !code.empty()) add("key code " + std::string(code));
    if (lines.empty()) return {};

    std::string script = "tell application \"System Events\"" + lines + "\nend tell";
    RunOptions opts;
    opts.timeLimit = limits.typing(countChars(text));
    RunResult res = runTool(toolPaths.osascript, {"-e", script}, opts);
    if (res.timedOut) return errTypingTimedOut;
    if (res.ok) return {};
    if (mentionsRefusal(res.output)) return errNotAllowed;
    return Error("Couldn't type: " + trimSpace(res.output));
}

Error setClipboard(const std::string& text, const ToolLimits& limits) {
    // pbcopy reads its input in the encoding LANG names. A second LANG entry would not do: the first one found
    // wins, so the old one goes and ours comes last.
    RunOptions opts;
    opts.env = currentEnvironment();
    std::erase_if(*opts.env, [](const std::string& e) { return e.starts_with("LANG="); });
    static const std::string lang = "LANG=en_US.UTF-8";
    opts.env->push_back(lang);
    opts.input = text;
    opts.timeLimit = limits.clipboard;
    RunResult res = runTool(toolPaths.pbcopy, {}, opts);
    if (res.timedOut) return errCopyTimedOut;
    if (res.ok) return {};
    return Error("Couldn't copy: " + trimSpace(res.output));
}

}  // namespace darwin

std::string appleString(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> darwin::setupNotes() {
    return {"The first scan makes macOS ask whether Korvane may control your computer. Allow it under System "
            "Settings > Privacy & Security > Accessibility, then scan again. After an update, macOS may ask once "
            "more."};
}
