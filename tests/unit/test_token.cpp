/*
 * Checks generated tokens through their text alone: unpadded base32 whose length follows from the
 * requested byte count, decodable back to that many bytes, differing between two calls, and
 * refused for a negative count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "packages/data_generators/token.hpp"
#include "support/encoding.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

bool is_base32_text(const std::string& text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos;
}

TEST(Token, LengthFollowsTheByteCount) {
    // Without padding, n bytes take 8n/5 characters, rounded up: 4 bytes are 32 bits, so 7
    // characters of 5 bits each. An absent length and 0 both give the 52 characters of 32 bytes.
    const std::pair<std::optional<std::int64_t>, std::size_t> cases[] = {
        {std::nullopt, 52}, {0, 52}, {1, 2}, {2, 4}, {3, 5}, {4, 7}, {5, 8}, {32, 52}, {100, 160}};
    for (const auto& [length, characters] : cases) {
        const std::string token = generate_token(length);
        EXPECT_EQ(token.size(), characters) << (length ? std::to_string(*length) : "absent");
        EXPECT_TRUE(is_base32_text(token)) << token;
    }
}

TEST(Token, CarriesTheRequestedBytes) {
    // 5 bytes fill 8 characters exactly: no padding was there to remove.
    EXPECT_EQ(base32_decode(generate_token(5)).size(), 5U);
    // 32 bytes: 52 characters; the 4 removed "=" restore the padded form.
    EXPECT_EQ(base32_decode(generate_token() + "====").size(), 32U);
}

TEST(Token, DrawsFreshBytes) {
    EXPECT_NE(generate_token(), generate_token());
}

TEST(Token, NegativeLengthIsRejected) {
    EXPECT_THROW(generate_token(-1), ValueError);
}

}  // namespace
}  // namespace sanitize
