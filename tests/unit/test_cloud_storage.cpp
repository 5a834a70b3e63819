/*
 * Checks the made-up storage credentials of three providers. Constant answers are compared
 * directly, while random ones are drawn many times and tested for length, alphabet and fixed
 * parts. Characters seen across the draws go into sets, whose final size shows that the whole
 * alphabet is reachable. The sample sizes are large enough that a missing character points to the
 * generator and not to chance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <type_traits>

#include "packages/data_generators/cloud_storage.hpp"
#include "support/encoding.hpp"

namespace sanitize {
namespace {

// These classes are used through static functions alone, so creating an object of one must not
// compile.
static_assert(!std::is_default_constructible_v<AwsS3FakeData>);
static_assert(!std::is_default_constructible_v<GoogleStorageFakeData>);
static_assert(!std::is_default_constructible_v<AzureStorageFakeData>);

// Empty text passes, so the callers check lengths separately.
bool all_of(const std::string& text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";

void expect_region(const std::string& region) {
    // Two letters, a dash, four letters, a dash and one digit, as in "us-east-1". The size is
    // asserted first because the fixed indexes below depend on it.
    ASSERT_EQ(region.size(), 9U) << region;
    EXPECT_TRUE(all_of(region.substr(0, 2), LOWER)) << region;
    EXPECT_EQ(region[2], '-');
    EXPECT_TRUE(all_of(region.substr(3, 4), LOWER)) << region;
    EXPECT_EQ(region[7], '-');
    EXPECT_TRUE(all_of(region.substr(8), DIGITS)) << region;
}

TEST(AwsS3FakeData, RegionsHaveTheirShapeAndReachEveryDigit) {
    std::set<char> digits;
    for (int i = 0; i < 1000; ++i) {
        const std::string region = AwsS3FakeData::get_region();
        expect_region(region);
        digits.insert(region.back());
    }
    EXPECT_EQ(digits.size(), 10U);  // each digit missed with probability 0.9^1000
}

TEST(CloudStorageFakeData, FixedWords) {
    EXPECT_EQ(AwsS3FakeData::get_bucket(), "fakebucket");
    EXPECT_EQ(GoogleStorageFakeData::get_bucket(), "fakebucket");
    EXPECT_EQ(GoogleStorageFakeData::get_project(), "fakeproject");
    EXPECT_EQ(AzureStorageFakeData::get_storage_account(), "fakeaccount");
    EXPECT_EQ(AzureStorageFakeData::get_container(), "fakecontainer");
}

TEST(AwsS3FakeData, AccessKeyIdsUseUpperCaseAndDigitsOnly) {
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = AwsS3FakeData::get_access_key_id();
        ASSERT_EQ(id.size(), 20U);
        ASSERT_TRUE(all_of(id, std::string(UPPER) + std::string(DIGITS))) << id;
        seen.insert(id.begin(), id.end());
    }
    // 2,000 ids of 20 characters give 40,000 draws for 26 letters and 10 digits.
    EXPECT_EQ(seen.size(), 36U);
}

TEST(AwsS3FakeData, SecretKeysCanHoldEqualsSignsAnywhere) {
    const std::string alphabet = std::string(LOWER) + std::string(UPPER) + std::string(DIGITS) + "/+=";
    std::set<char> seen;
    std::set<std::size_t> equals_positions;
    bool repeated_equals = false;
    // 20,000 keys leave a given position without "=" with probability (64/65)^20000.
    for (int i = 0; i < 20000; ++i) {
        const std::string key = AwsS3FakeData::get_secret_access_key();
        ASSERT_EQ(key.size(), 40U);
        ASSERT_TRUE(all_of(key, alphabet)) << key;
        seen.insert(key.begin(), key.end());
        // The search resumes one past the last hit, so adjacent equals signs are each recorded.
        for (std::size_t at = key.find('='); at != std::string::npos; at = key.find('=', at + 1)) {
            equals_positions.insert(at);
        }
        repeated_equals = repeated_equals || std::count(key.begin(), key.end(), '=') > 1;
    }
    // 26 + 26 + 10 letters and digits plus the three signs make 65.
    EXPECT_EQ(seen.size(), 65U);
    // Each of the positions 0 to 39 held an equals sign at least once, so the sign is an ordinary
    // character here and not padding at the end.
    EXPECT_EQ(equals_positions.size(), 40U);
    EXPECT_TRUE(repeated_equals);
}

TEST(GoogleStorageFakeData, AnswersLikeS3) {
    expect_region(GoogleStorageFakeData::get_region());
    const std::string id = GoogleStorageFakeData::get_access_key_id();
    EXPECT_EQ(id.size(), 20U);
    EXPECT_EQ(GoogleStorageFakeData::get_secret_access_key().size(), 40U);
}

TEST(AzureStorageFakeData, StorageKeyIsBase64Of64Bytes) {
    const std::string key = AzureStorageFakeData::get_storage_key();
    // 64 bytes are 21 groups of three and one byte over, so Base64 needs 22 groups of four
    // characters, 88 in all, and the last group ends in two equals signs.
    ASSERT_EQ(key.size(), 88U);
    EXPECT_EQ(key.substr(86), "==");
    EXPECT_EQ(base64_decode(key).size(), 64U);
    EXPECT_NE(AzureStorageFakeData::get_storage_key(), key);
}

TEST(AzureStorageFakeData, SasTokenHasItsLayout) {
    const std::string_view head = "?sv=2021-06-08&ss=b&srt=c&sp=";
    const std::string_view middle = "&se=2030-09-29T19:53:29Z&st=2022-09-29T11:53:29Z&spr=https,http&sig=";
    std::set<char> signature_characters;
    for (int i = 0; i < 500; ++i) {
        const std::string token = AzureStorageFakeData::get_sas_token();
        // The offsets below add up to this length: 29 for the head, 9 letters, 68 for the middle
        // part, 43 signature letters and 3 for the escaped equals sign.
        ASSERT_EQ(token.size(), 152U);
        EXPECT_EQ(token.substr(0, head.size()), head);
        EXPECT_TRUE(all_of(token.substr(29, 9), LOWER)) << token;
        EXPECT_EQ(token.substr(38, middle.size()), middle);
        const std::string signature = token.substr(106, 43);
        EXPECT_TRUE(all_of(signature, std::string(LOWER) + std::string(UPPER))) << token;
        EXPECT_EQ(token.substr(149), "%3D");
        signature_characters.insert(signature.begin(), signature.end());
    }
    // 500 tokens of 43 letters give 21,500 draws for the 52 letters of both cases.
    EXPECT_EQ(signature_characters.size(), 52U);
    EXPECT_NE(AzureStorageFakeData::get_sas_token(), AzureStorageFakeData::get_sas_token());
}

}  // namespace
}  // namespace sanitize
