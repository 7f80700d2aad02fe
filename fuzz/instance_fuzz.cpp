// instance.json as another process may have left it.
#include <cstdint>
#include <cstdlib>

#include "control/control_server.hpp"
#include "control/instance.hpp"

// Decodes the input and, if it is accepted, encodes and decodes it again, aborting unless the port
// and process ID come back the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto inst = decodeInstance(in);
    if (!inst) return 0;
    auto again = decodeInstance(encodeInstance(*inst));
    if (!again || again->Port != inst->Port || again->PID != inst->PID) std::abort();
    return 0;
}
