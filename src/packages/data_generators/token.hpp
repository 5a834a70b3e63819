#pragma once
// Random tokens in base32 text.
#include <cstdint>
#include <optional>
#include <string>

namespace sanitize {

// `length` cryptographically strong random bytes (32 when absent or 0) as upper-case base32
// without "="; ceil(8 * length / 5) characters. Raises ValueError for a negative length.
std::string generate_token(std::optional<std::int64_t> length = std::nullopt);

}  // namespace sanitize
