#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "support/encoding.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

// A literal reaches this through string_view, whose length stops at the first NUL, so a literal
// with an embedded zero byte would be cut short.
std::vector<unsigned char> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

struct Rfc4648Vector {
    std::string_view data;
    std::string_view base32;
    std::string_view base64;
};

// RFC 4648, section 10.
constexpr Rfc4648Vector RFC4648_VECTORS[] = {
    {"", "", ""},
    {"f", "MY======", "Zg=="},
    {"fo", "MZXQ====", "Zm8="},
    {"foo", "MZXW6===", "Zm9v"},
    {"foob", "MZXW6YQ=", "Zm9vYg=="},
    {"fooba", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "MZXW6YTBOI======", "Zm9vYmFy"},
};

TEST(Encoding, Rfc4648VectorsBothWays) {
    for (const auto& vector : RFC4648_VECTORS) {
        SCOPED_TRACE(std::string(vector.data));
        const auto data = bytes_of(vector.data);
        EXPECT_EQ(base32_encode(data), vector.base32);
        EXPECT_EQ(base64_encode(data), vector.base64);
        EXPECT_EQ(base32_decode(vector.base32), data);
        EXPECT_EQ(base64_decode(vector.base64), data);
    }
}

TEST(Encoding, Base32DecodeRejectsMalformedText) {
    // A last group of 1 to 5 bytes fills 2, 4, 5, 7 or 8 letters, so only 6, 4, 3, 1 or 0 padding
    // characters can occur. The counts 7, 5, 2 and 8 below match no number of bytes.
    const std::string_view malformed[] = {
        "my======",          // lower case
        "MZXW6YTb",          // one lower-case letter
        "01234567",          // 0 and 1 are not in the alphabet
        "MZXW6YT8",          // nor is 8
        "MY=====",           // length not a multiple of 8
        "MZXW6YTBO",         // same
        "M=======",          // 7 padding characters
        "MZX=====",          // 5
        "MZXW6Y==",          // 2
        "========",          // 8
        "MY==MY==MY======",  // padding inside
        "MZXW6YT ",          // blank
        "MZXW6YT\n",         // line feed
    };
    for (const auto text : malformed) {
        SCOPED_TRACE(std::string(text));
        EXPECT_THROW(base32_decode(text), ValueError);
    }
}

TEST(Encoding, Base32DecodeDropsBitsThatDoNotCompleteAByte) {
    // "f" is 01100 110(00): "Z" (11001) sets a bit that no byte takes.
    EXPECT_EQ(base32_decode("MZ======"), bytes_of("f"));
    // "foo" has 24 bits and five letters carry 25. "7" (11111) differs from the regular "6"
    // (11110) only in that spare last bit.
    EXPECT_EQ(base32_decode("MZXW7==="), bytes_of("foo"));
    // Base64 treats them alike: "h" differs from "g" only in such bits.
    EXPECT_EQ(base64_decode("Zh=="), bytes_of("f"));
}

TEST(Encoding, Base64DecodeRejectsMalformedText) {
    const std::string_view malformed[] = {
        "Zg=",         // length
        "Zm9vY",       // length
        "Z===",        // three padding characters
        "Zg==Zg==",    // padding inside
        "Zm9v!A==",    // outside the alphabet
        "Zm9-_A==",    // URL-safe alphabet is not the standard one
        "Zm9v\nYg==",  // line break
        "Zm9 ",
    };
    for (const auto text : malformed) {
        SCOPED_TRACE(std::string(text));
        EXPECT_THROW(base64_decode(text), ValueError);
    }
}

std::string lenient_base32(std::string_view text) {
    std::string out;
    base32_decode(text, Decoding::Lenient, out);
    return out;
}

std::string lenient_base64(std::string_view text) {
    std::string out;
    base64_decode(text, Decoding::Lenient, out);
    return out;
}

TEST(Encoding, Rfc4648VectorsInTheLenientMode) {
    // The same vectors as found inside other text: without their padding, base32 in either
    // letter case, base64 in the URL alphabet too.
    for (const auto& vector : RFC4648_VECTORS) {
        SCOPED_TRACE(std::string(vector.data));
        const std::string_view base32 = vector.base32.substr(0, vector.base32.find('='));
        const std::string_view base64 = vector.base64.substr(0, vector.base64.find('='));
        std::string lower(base32);
        for (char& c : lower) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        EXPECT_EQ(lenient_base32(base32), vector.data);
        EXPECT_EQ(lenient_base32(lower), vector.data);
        EXPECT_EQ(lenient_base64(base64), vector.data);
        const auto data = bytes_of(vector.data);
        EXPECT_EQ(base64_encode(data.data(), data.size(), Base64Alphabet::Standard, false), base64);
    }
}

TEST(Encoding, LenientModeTakesWhatTheStrictModeRejects) {
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    // Bytes 0xfb 0xff: "+/8" in the standard alphabet, "-_8" in the URL one.
    const Case base64_cases[] = {
        {"-_8", "\xfb\xff"},
        {"+/8", "\xfb\xff"},
        {"Zm9vY", "foo"},      // a last lone character gives nothing
        {"Zm9v\nYg", "foob"},  // characters of neither alphabet are skipped
    };
    for (const Case& c : base64_cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(lenient_base64(c.text), c.bytes);
        EXPECT_THROW(base64_decode(c.text), ValueError);
    }
    EXPECT_EQ(lenient_base32("mzxw6ytboi"), "foobar");
    EXPECT_THROW(base32_decode("mzxw6ytboi"), ValueError);
    // The strict mode through the same door: what it rejects, it rejects there too.
    std::string out;
    EXPECT_THROW(base64_decode("Zg=", Decoding::Strict, out), ValueError);
    base64_decode("Zm9vYg==", Decoding::Strict, out);
    EXPECT_EQ(out, "foob");
}

TEST(Encoding, Base64InTheUrlAlphabet) {
    const unsigned char bytes[] = {0xfb, 0xff};
    EXPECT_EQ(base64_encode(bytes, sizeof bytes, Base64Alphabet::Url), "-_8=");
    EXPECT_EQ(base64_encode(bytes, sizeof bytes, Base64Alphabet::Url, false), "-_8");
    EXPECT_EQ(base64_encode(bytes, sizeof bytes), "+/8=");
}

TEST(Encoding, Base64AgreesWithOpenSsl) {
    std::mt19937 generator(20240305);
    // Draws int and narrows afterwards, because the standard does not define this distribution for
    // character types.
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t size = 0; size < 200; ++size) {
        std::vector<unsigned char> data(size);
        for (auto& b : data) {
            b = static_cast<unsigned char>(byte(generator));
        }
        // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL: 4
        // bytes need 4 * 2 + 1 = 9.
        std::string reference(4 * ((size + 2) / 3) + 1, '\0');
        const int length =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), data.data(), static_cast<int>(size));
        // The returned length leaves out the NUL, so this cuts it off before the comparison.
        reference.resize(static_cast<std::size_t>(length));
        ASSERT_EQ(base64_encode(data), reference) << "size " << size;
        ASSERT_EQ(base64_decode(reference), data) << "size " << size;
    }
}

TEST(Encoding, Base32RoundTripsEveryLength) {
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t size = 0; size < 100; ++size) {
        std::vector<unsigned char> data(size);
        for (auto& b : data) {
            b = static_cast<unsigned char>(byte(generator));
        }
        const std::string text = base32_encode(data);
        // Each started group of 5 bytes gives 8 characters, padding included: 6 bytes give 16.
        ASSERT_EQ(text.size(), 8 * ((size + 4) / 5));
        ASSERT_EQ(base32_decode(text), data) << "size " << size;
    }
}

TEST(Encoding, HexLowerAgreesWithLibsodium) {
    std::vector<unsigned char> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<unsigned char>(i);
    }
    std::string reference(2 * all.size() + 1, '\0');
    sodium_bin2hex(reference.data(), reference.size(), all.data(), all.size());
    // sodium_bin2hex ends its 512 digits with a NUL that hex_lower does not return.
    reference.pop_back();
    EXPECT_EQ(hex_lower(all), reference);
    // 0x0f must keep its leading zero, and 0xa0 must not be sign-extended.
    EXPECT_EQ(hex_lower(bytes_of("\x0f\xa0")), "0fa0");
    EXPECT_EQ(hex_lower(std::vector<unsigned char>{}), "");
}

// One alphabet in both directions: every digit written reads back as its value, and only
// the 22 digits of either case read as one.
TEST(Encoding, HexDigitsReadBackInEitherCase) {
    for (unsigned value = 0; value < 16; ++value) {
        for (const bool upper : {false, true}) {
            const char digit = hex_digit(value, upper);
            EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(digit)), static_cast<int>(value));
            EXPECT_EQ(digit >= 'A' && digit <= 'F', upper && value >= 10) << digit;
        }
    }
    EXPECT_EQ(hex_digit(0x1F), 'f');
    int digits = 0;
    for (int byte = 0; byte < 256; ++byte) {
        digits += hex_digit_value(static_cast<unsigned char>(byte)) >= 0 ? 1 : 0;
    }
    EXPECT_EQ(digits, 22);
}

}  // namespace
}  // namespace sanitize
