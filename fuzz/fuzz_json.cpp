// The JSON reader on any bytes, and the writer's round trip: what the writer writes reads
// back to the same value, and writing that again gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/errors.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sanitize;
    json::Value value;
    try {
        value = json::parse_bytes(data, size);
    } catch (const Error&) {
        return 0;
    }
    std::string written;
    try {
        written = json::dump(value);
    } catch (const JsonEncodeError&) {
        return 0;
    }
    std::string again = json::dump(json::parse(written));
    if (again != written) std::abort();
    return 0;
}
