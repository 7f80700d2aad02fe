// The settings file: any bytes decode or are refused as a whole; what is written reads back unchanged.
#include <cstdint>
#include <cstdlib>

#include "core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Config cfg;
    if (!decodeConfig(in, cfg)) {
        if (!(cfg == Config{})) std::abort();  // an invalid file leaves nothing behind
        return 0;
    }
    std::string text = encodeConfig(cfg);
    Config back;
    if (!decodeConfig(text, back)) std::abort();
    if (encodeConfig(back) != text) std::abort();
    return 0;
}
