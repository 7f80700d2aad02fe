// The text transformations applied to codes from outside: cleaning, splitting, quoting and escaping.
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"
#include "base/text.hpp"
#include "control/control_server.hpp"
#include "control/qr.hpp"
#include "desktop/macos/install_darwin.hpp"
#include "desktop/macos/output_darwin.hpp"
#include "desktop/output.hpp"

// The fuzzer calls this for each generated input, and a broken property shows as an abort. The
// cleaned text feeds the splitting and quoting checks, while appleString, xmlEscape and
// queryEscape get the raw bytes, invalid UTF-8 included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    std::string c = clean(in);
    if (sanitizeUtf8(c) != c) std::abort();  // always valid UTF-8
    if (clean(c) != c) std::abort();           // cleaning twice changes nothing
    for (unsigned char ch : c)
        if ((ch < 0x20 && ch != '\t' && ch != '\n') || ch == 0x7f) std::abort();
    (void)countChars(c);

    std::string joined;
    segments(c, [&](std::string_view run, std::string_view key) {
        // Equal emptiness means both or neither are set; each callback must carry exactly one of a
        // text run or a key name.
        if (run.empty() == key.empty()) std::abort();
        if (!run.empty()) joined += run;
        else joined += key == "enter" ? "\n" : key == "tab" ? "\t" : (std::abort(), "");
    });
    if (joined != c) std::abort();

    std::string q = quoted(c);
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();

    std::string a = appleString(in);
    if (a.size() < 2 || a.front() != '"' || a.back() != '"') std::abort();

    std::string x = xmlEscape(in);
    if (x.find_first_of("<>") != std::string::npos) std::abort();

    std::string e = queryEscape(in);
    // The bytes are read as unsigned because isalnum is undefined for negative values other than
    // EOF.
    for (unsigned char ch : e)
        if (!(std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '+' || ch == '%')) std::abort();
    return 0;
}
