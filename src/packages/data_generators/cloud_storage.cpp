/*
 * Builds made-up cloud storage values that keep the shape of real ones. Names such as the bucket
 * or the account are constants, while keys and tokens are random: most are put together from
 * draw(), which picks characters from a given alphabet, and the storage key is encoded from random
 * bytes. The functions keep no data between calls and do not check for repeats.
 */
#include "packages/data_generators/cloud_storage.hpp"

#include <cstddef>
#include <string_view>

#include "support/encoding.hpp"
#include "support/random.hpp"

namespace sanitize {
namespace {

// Alphabets in the order a draw indexes them.
constexpr std::string_view LOWER_LETTERS = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view ACCESS_KEY_ID_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view SECRET_ACCESS_KEY_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+=";
// Letters only: "+", "/" and "=" would need percent-escaping inside the token's query text.
constexpr std::string_view SIGNATURE_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr std::size_t ACCESS_KEY_ID_LENGTH = 20;
constexpr std::size_t SECRET_ACCESS_KEY_LENGTH = 40;
constexpr std::size_t STORAGE_KEY_BYTES = 64;
constexpr std::size_t SAS_PERMISSION_LENGTH = 9;
constexpr std::size_t SAS_SIGNATURE_LENGTH = 43;

// Fixed parts of the shared-access token: version, services, resource types, expiry, start
// and protocols are those of an ordinary blob-service token.
constexpr std::string_view SAS_HEAD = "?sv=2021-06-08&ss=b&srt=c&sp=";
constexpr std::string_view SAS_MIDDLE = "&se=2030-09-29T19:53:29Z&st=2022-09-29T11:53:29Z&spr=https,http&sig=";
// A real signature is base64 of 32 bytes: 43 characters and an escaped "=".
constexpr std::string_view SAS_TAIL = "%3D";

// Picks with replacement, so a character may occur more than once. The alphabet must not be empty,
// as there would be nothing to index.
std::string draw(std::string_view alphabet, std::size_t count) {
    std::string text;
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        text += alphabet[random::uniform_index(alphabet.size())];
    }
    return text;
}

}  // namespace

std::string AwsS3FakeData::get_region() {
    // Separate statements fix the order of the draws from left to right; operands of one long +
    // expression could be evaluated in another order. A result looks like "qx-abcd-7".
    std::string region = draw(LOWER_LETTERS, 2);
    region += '-';
    region += draw(LOWER_LETTERS, 4);
    region += '-';
    region += std::to_string(random::uniform_int(0, 9));
    return region;
}

std::string AwsS3FakeData::get_bucket() {
    return "fakebucket";
}

std::string AwsS3FakeData::get_access_key_id() {
    return draw(ACCESS_KEY_ID_ALPHABET, ACCESS_KEY_ID_LENGTH);
}

std::string AwsS3FakeData::get_secret_access_key() {
    return draw(SECRET_ACCESS_KEY_ALPHABET, SECRET_ACCESS_KEY_LENGTH);
}

std::string GoogleStorageFakeData::get_project() {
    return "fakeproject";
}

std::string AzureStorageFakeData::get_storage_account() {
    return "fakeaccount";
}

std::string AzureStorageFakeData::get_storage_key() {
    // 64 bytes are 21 groups of three and one byte over: 84 characters, then 4 more ending in
    // "==".
    return base64_encode(random::secure_bytes(STORAGE_KEY_BYTES));
}

std::string AzureStorageFakeData::get_sas_token() {
    // The lengths add up to 29 + 9 + 68 + 43 + 3 = 152, so a change to a fixed part also changes
    // the total promised in the header.
    std::string token(SAS_HEAD);
    token += draw(LOWER_LETTERS, SAS_PERMISSION_LENGTH);
    token += SAS_MIDDLE;
    token += draw(SIGNATURE_ALPHABET, SAS_SIGNATURE_LENGTH);
    token += SAS_TAIL;
    return token;
}

std::string AzureStorageFakeData::get_container() {
    return "fakecontainer";
}

}  // namespace sanitize
