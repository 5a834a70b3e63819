/*
 * Turns strong random bytes into unpadded base32 text, with a default for the byte count.
 */
#include "packages/data_generators/token.hpp"

#include <algorithm>
#include <vector>

#include "support/encoding.hpp"
#include "support/errors.hpp"
#include "support/random.hpp"

namespace sanitize {
namespace {

constexpr std::int64_t DEFAULT_TOKEN_BYTES = 32;

}  // namespace

std::string generate_token(std::optional<std::int64_t> length) {
    std::int64_t count = length.value_or(0);
    // Checked before the cast to std::size_t, which would turn -1 into a huge count.
    if (count < 0) {
        throw ValueError("token length must not be negative");
    }
    if (count == 0) {
        count = DEFAULT_TOKEN_BYTES;
    }
    const std::vector<unsigned char> bytes = random::secure_bytes(static_cast<std::size_t>(count));
    std::string text = base32_encode(bytes);
    // 32 bytes encode to 56 characters, four of them padding, which leaves 52.
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

}  // namespace sanitize
