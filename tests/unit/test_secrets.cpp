/*
 * Checks the chain of values behind SyncSecretV4: a 32-byte read-write seed, the SHA-256 of its
 * Ed25519 public key as the read-only value, and the SHA-256 of that as the folder id. The
 * expected values are computed here with libsodium and OpenSSL or come from a published test
 * vector, and the text forms are decoded again and compared with the raw bytes. Other tests give
 * the constructor rebuilt, altered and malformed texts, which it accepts, rejects with ValueError,
 * or turns into an object whose is_valid is false.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/data_generators/secrets.hpp"
#include "support/encoding.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes from_hex(std::string_view hex) {
    Bytes bytes(hex.size() / 2);
    size_t length = 0;
    // No characters are set to be ignored and no end pointer is given, so libsodium reports
    // failure if any of the text is left unread.
    if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0) {
        ADD_FAILURE() << "bad hex in test";
    }
    // The decoder's own count decides the size.
    bytes.resize(length);
    return bytes;
}

// Reference digest from OpenSSL's one-shot function, not through the code under test.
Bytes sha256(const Bytes& data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// The seed must hold 32 bytes, since libsodium reads that many through a bare pointer. The secret
// key is an output the call demands and is not used further.
Bytes ed25519_public_key(const Bytes& seed) {
    Bytes public_key(crypto_sign_PUBLICKEYBYTES);
    Bytes secret_key(crypto_sign_SECRETKEYBYTES);
    // sodium_init returns 0 the first time and 1 when it has already run, so both count as success
    // and calling it for each key does no harm.
    EXPECT_EQ(sodium_init() >= 0, true);
    EXPECT_EQ(crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()), 0);
    return public_key;
}

std::string to_hex(const Bytes& bytes) {
    // sodium_bin2hex also writes a terminating null: 32 bytes need 65 characters of room, and
    // pop_back then takes the null off.
    std::string text(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

// Decodes the 52 base32 characters after a prefix, as a version 4 text carries them.
Bytes decode_text(const std::string& text) {
    // 52 characters and four padding signs make 56, a whole number of base32 groups of eight. The
    // 52 characters carry 260 bits: 32 bytes and four spare bits.
    return base32_decode(text.substr(1) + "====");
}

// encode_secret leaves out the padding, so a 32-byte seed gives the prefix and 52 characters.
std::string rw_text_of(const Bytes& seed) {
    return "G" + SyncSecret::encode_secret(seed);
}

TEST(SyncSecretV4, FreshSecretHasTheTextForms) {
    const SyncSecretV4 secret;
    EXPECT_TRUE(secret.is_valid());
    EXPECT_EQ(secret.get_type(), "RW");
    EXPECT_TRUE(secret.is_rw());
    for (const auto& [text, prefix] :
         {std::pair{secret.get_rw_string(), 'G'}, std::pair{secret.get_ro_string(), 'H'}}) {
        ASSERT_EQ(text.size(), 53U) << text;
        EXPECT_EQ(text[0], prefix);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 1), std::string::npos) << text;
        // 51 characters hold 255 of the 256 bits. The last one carries the remaining bit at its
        // top and four zeros, so its value is 0 ("A") or 16 ("Q").
        EXPECT_TRUE(text.back() == 'A' || text.back() == 'Q') << text;
    }
    const std::string folder_id = secret.get_folder_id();
    EXPECT_EQ(folder_id.size(), 64U);
    EXPECT_EQ(folder_id.find_first_not_of("0123456789abcdef"), std::string::npos) << folder_id;
}

TEST(SyncSecretV4, DerivationsMatchIndependentReferences) {
    for (int i = 0; i < 20; ++i) {
        const SyncSecretV4 secret;
        // Only the seed is taken from the object; the values it is compared with are worked out
        // from it by the helpers above.
        const Bytes rw = secret.get_rw();
        ASSERT_EQ(rw.size(), 32U);
        const Bytes ro = sha256(ed25519_public_key(rw));
        EXPECT_EQ(secret.get_ro(), ro);
        const Bytes folder_id = sha256(ro);
        // With false the id comes as raw bytes in a string, without the hex form. It is compared
        // by range, so a zero byte inside does not cut it short.
        const std::string raw = secret.get_folder_id(false);
        EXPECT_EQ(Bytes(raw.begin(), raw.end()), folder_id);
        EXPECT_EQ(secret.get_folder_id(), to_hex(folder_id));
        // The written texts carry exactly these values.
        EXPECT_EQ(decode_text(secret.get_rw_string()), rw);
        EXPECT_EQ(to_hex(sha256(decode_text(secret.get_ro_string()))), secret.get_folder_id());
    }
}

// RFC 8032 section 7.1, TEST 1: the public key of a known seed.
TEST(SyncSecretV4, UsesTheRfc8032PublicKey) {
    const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes public_key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const SyncSecretV4 secret(rw_text_of(seed));
    ASSERT_TRUE(secret.is_valid());
    EXPECT_EQ(secret.get_rw(), seed);
    EXPECT_EQ(secret.get_ro(), sha256(public_key));
    EXPECT_EQ(secret.get_folder_id(), to_hex(sha256(sha256(public_key))));
}

TEST(SyncSecretV4, RebuildsFromItsReadWriteText) {
    const SyncSecretV4 original;
    // The read-write text carries the seed alone, so equal getters show that the rest is derived
    // from it again.
    const SyncSecretV4 rebuilt(original.get_rw_string());
    EXPECT_EQ(rebuilt.get_rw(), original.get_rw());
    EXPECT_EQ(rebuilt.get_ro(), original.get_ro());
    EXPECT_EQ(rebuilt.get_folder_id(), original.get_folder_id());
    EXPECT_EQ(rebuilt.get_rw_string(), original.get_rw_string());
    EXPECT_EQ(rebuilt.get_ro_string(), original.get_ro_string());
}

TEST(SyncSecretV4, EmptyTextDrawsAFreshSecret) {
    // The braces matter: with std::string() this line would declare a function instead of an
    // object.
    const SyncSecretV4 a(std::string{});
    const SyncSecretV4 b(std::string{});
    EXPECT_TRUE(a.is_valid());
    EXPECT_NE(a.get_rw(), b.get_rw());
    EXPECT_NE(a.get_folder_id(), SyncSecretV4().get_folder_id());
}

// The last character holds one bit of the 32nd byte and four bits that complete nothing.
TEST(SyncSecretV4, IgnoresBitsBeyondTheLastByte) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const SyncSecretV4 original;
    const std::string text = original.get_rw_string();
    const std::size_t base = alphabet.find(text.back());  // 0 ("A") or 16 ("Q")
    // Runs through all fifteen nonzero settings of the four spare bits: "A" becomes "B" to "P",
    // "Q" becomes "R" to "7".
    for (std::size_t low = 1; low < 16; ++low) {
        std::string variant = text;
        variant.back() = alphabet[base + low];
        const SyncSecretV4 secret(variant);
        EXPECT_EQ(secret.get_rw(), original.get_rw()) << variant;
        // The text is written from the decoded bytes, so it returns to the form with zero spare
        // bits.
        EXPECT_EQ(secret.get_rw_string(), text);
    }
}

// The first two are both a ValueError thrown by the constructor, told apart by whether its message
// is empty. Invalid means that construction succeeds but is_valid is false.
enum class Outcome { ErrorWithoutMessage, DecoderError, Invalid };

struct TextCase {
    std::string name;
    // Gets a valid read-write text and returns the one to try; some cases ignore the argument.
    std::function<std::string(const std::string& rw_text)> make;
    Outcome outcome;
};

TEST(SyncSecretV4, TextsThatAreNotReadWriteSecrets) {
    const std::string b32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // The counts in the names leave out the prefix, so substr(0, 52) keeps 51 characters. Padded
    // by four as in decode_text, 60 and 4 characters fill whole groups of eight, while 51, 53 and
    // 0 do not. The text without prefix would leave 51 after its first character, yet it must give
    // the error without message: the prefix is judged before anything is decoded.
    const std::vector<TextCase> cases = {
        {"read-only text", [](const std::string&) { return SyncSecretV4().get_ro_string(); },
         Outcome::ErrorWithoutMessage},
        {"lower-case g",
         [](const std::string& t) {
             std::string s = t;
             s[0] = 'g';
             return s;
         },
         Outcome::ErrorWithoutMessage},
        {"other prefix", [](const std::string& t) { return "X" + t.substr(1); }, Outcome::ErrorWithoutMessage},
        {"base32 without prefix", [](const std::string&) { return std::string("MZXW6YTBOI") + std::string(42, 'A'); },
         Outcome::ErrorWithoutMessage},
        {"51 characters", [](const std::string& t) { return t.substr(0, 52); }, Outcome::DecoderError},
        {"53 characters", [](const std::string& t) { return t + "A"; }, Outcome::DecoderError},
        {"prefix alone", [](const std::string&) { return std::string("G"); }, Outcome::DecoderError},
        {"lower-case letter",
         [](const std::string& t) {
             std::string s = t;
             // Position 10 lies well inside the encoded part, so the prefix stays valid and the
             // decoder has to find the fault.
             s[10] = 'a';
             return s;
         },
         Outcome::DecoderError},
        {"digit 1",
         [](const std::string& t) {
             std::string s = t;
             s[10] = '1';
             return s;
         },
         Outcome::DecoderError},
        {"padding inside",
         [](const std::string& t) {
             std::string s = t;
             // A padding sign with more characters after it is an error, not an early end of the
             // data.
             s[10] = '=';
             return s;
         },
         Outcome::DecoderError},
        {"60 characters, 37 bytes", [b32](const std::string&) { return "G" + b32 + b32.substr(0, 28); },
         Outcome::Invalid},
        {"4 characters, 2 bytes", [](const std::string&) { return std::string("GABCD"); }, Outcome::Invalid},
    };
    // One valid text serves as the starting point for all cases; each lambda changes its own copy.
    const std::string rw_text = SyncSecretV4().get_rw_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.make(rw_text);
        switch (c.outcome) {
            case Outcome::ErrorWithoutMessage:
                try {
                    SyncSecretV4 secret(text);
                    // Reached only if the constructor did not throw. An exception of another type
                    // would leave the test and be reported by GoogleTest.
                    ADD_FAILURE() << "no error";
                } catch (const ValueError& error) {
                    EXPECT_STREQ(error.what(), "");
                }
                break;
            case Outcome::DecoderError:
                try {
                    SyncSecretV4 secret(text);
                    ADD_FAILURE() << "no error";
                } catch (const ValueError& error) {
                    EXPECT_STRNE(error.what(), "");
                }
                break;
            case Outcome::Invalid: {
                // 37 or 2 bytes decode without error but are not the 32 of a seed, so the
                // constructor must not throw here.
                const SyncSecretV4 secret(text);
                EXPECT_FALSE(secret.is_valid());
                break;
            }
        }
    }
}

TEST(SyncSecretV4, InvalidSecretAnswersOnlyIsValid) {
    // Four characters after the prefix decode to two bytes, the short case of the table above.
    const SyncSecretV4 secret("GABCD");
    ASSERT_FALSE(secret.is_valid());
    // Wrapping the calls delays them until EXPECT_THROW runs them one by one, so a getter that
    // fails to throw is reported by name.
    const std::vector<std::pair<std::string, std::function<void()>>> getters = {
        {"get_rw", [&] { (void)secret.get_rw(); }},
        {"get_ro", [&] { (void)secret.get_ro(); }},
        {"get_folder_id", [&] { (void)secret.get_folder_id(); }},
        {"get_folder_id raw", [&] { (void)secret.get_folder_id(false); }},
        {"get_type", [&] { (void)secret.get_type(); }},
        {"is_rw", [&] { (void)secret.is_rw(); }},
        {"get_rw_string", [&] { (void)secret.get_rw_string(); }},
        {"get_ro_string", [&] { (void)secret.get_ro_string(); }},
    };
    for (const auto& [name, call] : getters) {
        EXPECT_THROW(call(), ValueError) << name;
    }
}

TEST(SyncSecret, EncodeSecretDropsPadding) {
    // Standard base32 pads to groups of eight: "fo" would be MZXQ with four padding signs,
    // "foobar" MZXW6YTBOI with six. The input need not be 32 bytes long.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(SyncSecret::encode_secret(Bytes(data.begin(), data.end())), text);
    }
    EXPECT_EQ(SyncSecretV4::get_rw_prefix(), "G");
}

}  // namespace
}  // namespace sanitize
