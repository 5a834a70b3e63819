// Transfers: every row gets a fresh folder id and read-write and read-only secrets that
// belong together; the transfers info keeps the folder ids the source held.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/encoding.hpp"
#include "support/rules_harness.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

std::vector<unsigned char> sha256(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> digest(32);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(size, 32u);
    return digest;
}

std::string hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// The 32 bytes after the one-letter prefix of a folder secret text.
std::vector<unsigned char> secret_bytes(const std::string& text) {
    std::vector<unsigned char> bytes;
    try {
        bytes = sanitize::base32_decode(text.substr(1) + "====");
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not base32: " << text << " (" << error.what() << ")";
    }
    return bytes;
}

bool is_lower_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_base32(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// The read-only secret is SHA-256 of the Ed25519 public key whose seed is the read-write
// secret, and the folder id is SHA-256 of the read-only secret.
void expect_consistent_secret(const std::string& folder_id, const std::string& rw, const std::string& ro) {
    ASSERT_EQ(folder_id.size(), 64u) << folder_id;
    EXPECT_TRUE(is_lower_hex(folder_id)) << folder_id;
    ASSERT_EQ(rw.size(), 53u) << rw;
    ASSERT_EQ(ro.size(), 53u) << ro;
    EXPECT_EQ(rw[0], 'G');
    EXPECT_EQ(ro[0], 'H');
    EXPECT_TRUE(is_base32(rw.substr(1))) << rw;
    EXPECT_TRUE(is_base32(ro.substr(1))) << ro;
    EXPECT_TRUE(rw.back() == 'A' || rw.back() == 'Q') << "256 bits end in A or Q: " << rw;
    EXPECT_TRUE(ro.back() == 'A' || ro.back() == 'Q') << "256 bits end in A or Q: " << ro;

    const auto seed = secret_bytes(rw);
    const auto read_only = secret_bytes(ro);
    ASSERT_EQ(seed.size(), 32u);
    ASSERT_EQ(read_only.size(), 32u);
    ASSERT_GE(sodium_init(), 0);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    ASSERT_EQ(crypto_sign_seed_keypair(public_key, secret_key, seed.data()), 0);
    EXPECT_EQ(read_only, sha256(std::vector<unsigned char>(public_key, public_key + sizeof public_key)))
        << "the read-only secret does not follow from the read-write secret " << rw;
    EXPECT_EQ(folder_id, hex(sha256(read_only))) << "the folder id does not follow from the read-only secret " << ro;
}

TEST(TransfersRule, EmptyTableLogsTraceAndWritesNothing) {
    SanitizerCase run;
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(traced_kinds(run.log()), std::vector<std::string>{"TransfersTable"});
    EXPECT_EQ(run.copy().text("SELECT count(*) || '' FROM transfers"), "0");
    EXPECT_EQ(read_file(run.output_dir() / "transfers_info.json"), "{}");
}

TEST(TransfersRule, EveryRowGetsItsOwnConsistentSecretAndOtherColumnsStay) {
    SanitizerCase run(false);
    run.exec(R"(
      CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);
      INSERT INTO job_runs VALUES (1, 'Nightly backup #7'), (2, 'Project sync #1');
      CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT,
                              ro_secret TEXT, bytes INTEGER, ratio REAL, note TEXT, raw BLOB);
      INSERT INTO transfers VALUES
        (1, 1, 'a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455667788990aabbccddeeff',
         'GORIGINALRWSECRETAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', 'HORIGINALROSECRETAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA',
         1024, 0.25, 'first', x'0102'),
        (2, 2, 'a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455667788990aabbccddeeff', NULL, '', NULL, NULL, NULL, NULL),
        (3, 2, 'short-id', 42, x'00', -7, 1e300, 'third', x'');
    )");
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "TransfersTable"), 1u);

    auto rows = run.copy().query(
        "SELECT id, job_run_id, folderid, rw_secret, ro_secret, typeof(folderid), typeof(rw_secret), "
        "typeof(ro_secret), bytes, ratio, note, raw FROM transfers ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    std::set<std::string> folder_ids;
    for (const auto& row : rows) {
        SCOPED_TRACE("transfer " + std::to_string(std::get<std::int64_t>(row[0])));
        EXPECT_EQ(text_of(row[5]), "text");
        EXPECT_EQ(text_of(row[6]), "text");
        EXPECT_EQ(text_of(row[7]), "text");
        expect_consistent_secret(text_of(row[2]), text_of(row[3]), text_of(row[4]));
        folder_ids.insert(text_of(row[2]));
    }
    EXPECT_EQ(folder_ids.size(), 3u) << "rows that shared a folder id must get different ones";

    const std::vector<CellValue> expected_rest[] = {
        {std::int64_t{1}, std::int64_t{1024}, 0.25, std::string("first"), sanitize::Blob{{0x01, 0x02}}},
        {std::int64_t{2}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}},
        {std::int64_t{2}, std::int64_t{-7}, 1e300, std::string("third"), sanitize::Blob{}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<CellValue> rest{rows[i][1], rows[i][8], rows[i][9], rows[i][10], rows[i][11]};
        EXPECT_EQ(rest, expected_rest[i]) << "columns beside the secrets changed in transfer " << i + 1;
    }

    // Keys: the first 40 characters of the source's folder ids, upper-cased; a repeated key
    // keeps its first place and takes the later job run.
    EXPECT_EQ(read_file(run.output_dir() / "transfers_info.json"),
              R"({"A1B2C3D4E5F60718293A4B5C6D7E8F9001122334": "Project sync #1", "SHORT-ID": "Project sync #1"})");
}

TEST(TransfersRule, MissingSecretColumnIsSkippedWithoutError) {
    SanitizerCase run(false);
    run.exec(R"(
      CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);
      INSERT INTO job_runs VALUES (1, 'run');
      CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT);
      INSERT INTO transfers VALUES (1, 1, 'ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100',
                                    'GORIGINALRWSECRETBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB');
    )");
    run.run();
    ASSERT_TRUE(succeeded(run));
    auto rows = run.copy().query("SELECT folderid, rw_secret FROM transfers");
    ASSERT_EQ(rows.size(), 1u);
    const std::string folder_id = text_of(rows[0][0]);
    const std::string rw = text_of(rows[0][1]);
    EXPECT_EQ(folder_id.size(), 64u);
    EXPECT_NE(folder_id, "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
    ASSERT_EQ(rw.size(), 53u);
    EXPECT_EQ(rw[0], 'G');
    EXPECT_NE(rw, "GORIGINALRWSECRETBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
    // The folder id still follows from the read-write secret.
    const auto seed = secret_bytes(rw);
    ASSERT_EQ(seed.size(), 32u);
    ASSERT_GE(sodium_init(), 0);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    ASSERT_EQ(crypto_sign_seed_keypair(public_key, secret_key, seed.data()), 0);
    EXPECT_EQ(folder_id, hex(sha256(sha256(std::vector<unsigned char>(public_key, public_key + 32)))));
}

TEST(TransfersRule, TableWithoutIdEndsTheRun) {
    SanitizerCase run(false);
    run.exec(R"(
      CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);
      INSERT INTO job_runs VALUES (1, 'run');
      CREATE TABLE transfers (job_run_id INTEGER, folderid TEXT, rw_secret TEXT, ro_secret TEXT);
      INSERT INTO transfers VALUES (1, 'abc', 'G', 'H');
    )");
    run.run();
    EXPECT_TRUE(failed_with(run, "MissingColumnError"));
    EXPECT_EQ(trace_count(run.log(), "TransfersTable"), 1u);
}

}  // namespace
