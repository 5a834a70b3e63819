// The values made ahead on worker threads: the generic supply, the folder secrets and the
// certificate pairs, and the rules that use them run in-process on real SQLite files. These
// tests also run under ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/db.hpp"
#include "support/encoding.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/test_helpers.hpp"
#include "support/value_supply.hpp"

namespace sanitize {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;

// A generator that numbers its values; it counts every value it made, taken or not.
struct Counter {
    std::atomic<long> made{0};
    long next() { return made.fetch_add(1); }
};

struct Policy {
    const char* name;
    SupplyOptions options;
};

std::vector<Policy> policies() {
    return {
        {"one worker, caller helps", {1, 8, 4, true}},
        {"one worker, caller waits", {1, 8, 4, false}},
        {"three workers, caller waits", {3, 5, 2, false}},
        {"three workers, batches of one", {3, 1, 1, false}},
    };
}

TEST(ValueSupply, EveryValueIsHandedOutExactlyOnce) {
    for (const Policy& policy : policies()) {
        Counter counter;
        std::set<long> seen;
        {
            ValueSupply<long> supply([&] { return counter.next(); }, policy.options);
            for (int i = 0; i < 5000; ++i) {
                EXPECT_TRUE(seen.insert(supply.next()).second) << policy.name;
            }
        }
        EXPECT_EQ(seen.size(), 5000U) << policy.name;
        // Nothing runs further ahead than the queue allows (plus what the caller made).
        const auto& o = policy.options;
        EXPECT_LE(counter.made.load(), 5000 + static_cast<long>(o.batch * o.batches_ahead + o.batch)) << policy.name;
    }
}

TEST(ValueSupply, NoThreadRunsBeforeTheFirstValueIsAsked) {
    Counter counter;
    {
        ValueSupply<long> supply([&] { return counter.next(); }, {2, 4, 2, false});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(counter.made.load(), 0);
}

TEST(ValueSupply, AWorkersErrorReachesTheCallerAfterTheValuesMadeBeforeIt) {
    for (const Policy& policy : policies()) {
        std::atomic<long> made{0};
        ValueSupply<long> supply(
            [&]() -> long {
                const long n = made.fetch_add(1);
                if (n >= 100) {
                    throw CryptoError("no more keys");
                }
                return n;
            },
            policy.options);
        long taken = 0;
        try {
            for (;;) {
                supply.next();
                ++taken;
            }
        } catch (const CryptoError& error) {
            EXPECT_STREQ(error.what(), "no more keys") << policy.name;
        }
        EXPECT_LE(taken, 100) << policy.name;
        EXPECT_GT(taken, 0) << policy.name;
        // Values made before the error may still come; then the supply stays failed.
        int thrown = 0;
        for (int i = 0; i < 200 && thrown < 3; ++i) {
            try {
                EXPECT_LT(supply.next(), 100) << policy.name;
                EXPECT_EQ(thrown, 0) << policy.name << ": a value after the error was raised again";
            } catch (const CryptoError&) {
                ++thrown;
            }
        }
        EXPECT_EQ(thrown, 3) << policy.name;
    }
}

TEST(ValueSupply, StopsWhileItsQueueIsFullAndWorkersWait) {
    Counter counter;
    const auto start = std::chrono::steady_clock::now();
    {
        ValueSupply<long> supply([&] { return counter.next(); }, {3, 16, 2, false});
        supply.next();
        // Let the workers fill the queue and block on it.
        while (counter.made.load() < 32) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_LE(counter.made.load(), 16 * 2 + 16 * 3);
}

TEST(ValueSupply, StopsWhileWorkersAreInTheMiddleOfSlowValues) {
    std::atomic<int> made{0};
    {
        ValueSupply<int> supply(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return made.fetch_add(1);
            },
            {2, 1000, 4, true});
        EXPECT_GE(supply.next(), 0);  // made here: the workers are far from a whole batch
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }  // each worker finishes its current value, not its batch of 1000
    EXPECT_LT(made.load(), 2000);
}

TEST(ValueSupply, ManyShortUses) {
    Counter counter;
    for (int round = 0; round < 300; ++round) {
        ValueSupply<std::string> supply([&] { return std::to_string(counter.next()); }, {2, 4, 2, round % 2 == 0});
        for (int i = 0; i < round % 4; ++i) {
            EXPECT_FALSE(supply.next().empty());
        }
        if (round % 3 == 0) {
            supply.stop();
            supply.stop();
        }
    }
}

TEST(ValueSupply, DefaultWorkerCountLeavesTheCallersCore) {
    const std::size_t cores = platform::usable_cores();
    EXPECT_EQ(default_worker_count(), cores > 1 ? cores - 1 : 1U);
}

std::vector<unsigned char> sha256(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// The read-only text after "H" decodes to the read-only secret, whose digest is the folder id.
void expect_consistent_secret(const std::string& folder_id, const std::string& rw, const std::string& ro) {
    ASSERT_EQ(folder_id.size(), 64U);
    ASSERT_EQ(rw.size(), 53U);
    ASSERT_EQ(ro.size(), 53U);
    EXPECT_EQ(rw[0], 'G');
    EXPECT_EQ(ro[0], 'H');
    EXPECT_EQ(hex_lower(sha256(base32_decode(ro.substr(1) + "===="))), folder_id);
}

TEST(FolderSecretSupply, SecretsAreWellFormedAndUnrelated) {
    for (bool help : {false, true}) {
        FolderSecretSupply supply({2, 16, 4, help});
        std::set<std::string> folder_ids;
        std::set<std::string> rw_secrets;
        for (int i = 0; i < 2000; ++i) {
            const FolderSecretTexts secret = supply.next();
            expect_consistent_secret(secret.folder_id, secret.rw_secret, secret.ro_secret);
            folder_ids.insert(secret.folder_id);
            rw_secrets.insert(secret.rw_secret);
        }
        EXPECT_EQ(folder_ids.size(), 2000U);
        EXPECT_EQ(rw_secrets.size(), 2000U);
    }
}

struct PemKey {
    EVP_PKEY* key = nullptr;
    ~PemKey() { EVP_PKEY_free(key); }
};

// Each key of a pair signs its certificate and holds its public key; the two keys differ.
void expect_working_pair(
    const std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>>& pair) {
    const auto& [first, second] = pair;
    std::vector<std::string> moduli;
    for (const auto& [key_text, cert_text] : {first, second}) {
        BIO* key_bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
        PemKey key{PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr)};
        BIO_free(key_bio);
        ASSERT_NE(key.key, nullptr);
        BIO* cert_bio = BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        BIO_free(cert_bio);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(X509_verify(cert, key.key), 1);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), key.key), 1);
        X509_free(cert);
        moduli.push_back(key_text);
    }
    EXPECT_NE(moduli[0], moduli[1]);
}

TEST(CertificatePair, BothPairsWorkAndShareNothing) {
    expect_working_pair(generate_self_signed_cert_pair());
}

// The pairs made ahead go to the first takers; any taker beyond them, and one before start(),
// gets a pair made then. Pairs started and never taken go with the supply.
TEST(CertificatePair, MadeAheadForAsManyTakersAsSettingsNeedThem) {
    {
        CertificatePairSupply pairs(2);
        pairs.start();
        pairs.start();
        std::set<std::string> keys;
        for (int i = 0; i < 3; ++i) {
            const auto pair = pairs.take();
            expect_working_pair(pair);
            keys.insert(pair.first.first);
            keys.insert(pair.second.first);
        }
        EXPECT_EQ(keys.size(), 6U);
    }
    {
        CertificatePairSupply pairs(1);
        expect_working_pair(pairs.take());
        pairs.start();  // after every pair was taken: nothing more is made ahead
        expect_working_pair(pairs.take());
    }
    {
        CertificatePairSupply pairs(3);
        pairs.start();
    }
}

// The rules with their workers, in-process on a real file: SQLite stays on this thread.
TEST(SuppliedRules, TransfersAndCertificatesOnARealDatabase) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const int rows = 3000;
    {
        Sqlite db(temp / "data.db");
        db.exec(
            "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT, "
            "ro_secret TEXT, path TEXT);"
            "CREATE TABLE app_config (id INTEGER PRIMARY KEY, settings TEXT);"
            "INSERT INTO app_config (settings) VALUES ('{\"peerCert\": null}'), ('{\"peerCert\": \"x\"}');");
        db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(rows) +
                ") INSERT INTO transfers SELECT i, 1, 'same', 'G', 'H', 'p' || i FROM s");
    }
    {
        ServerDatabase database((temp / "data.db").string());
        database.connect();
        for (auto& table : database.tables()) {
            table->sanitize();
        }
        database.release();
    }
    log::set_stderr_enabled(true);
    Sqlite db(temp / "data.db");
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    const auto result = db.query("SELECT folderid, rw_secret, ro_secret, path FROM transfers ORDER BY id");
    ASSERT_EQ(result.size(), static_cast<std::size_t>(rows));
    std::set<std::string> folder_ids;
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto& row = result[i];
        expect_consistent_secret(std::get<std::string>(row[0]), std::get<std::string>(row[1]),
                                 std::get<std::string>(row[2]));
        folder_ids.insert(std::get<std::string>(row[0]));
        EXPECT_EQ(std::get<std::string>(row[3]), "p" + std::to_string(i + 1));
    }
    EXPECT_EQ(folder_ids.size(), static_cast<std::size_t>(rows));
    // The first row's pair was made ahead, the second row's at once: four different keys.
    std::set<std::string> keys;
    for (const auto& row : db.query("SELECT settings FROM app_config ORDER BY id")) {
        const json::Value settings = json::parse(std::get<std::string>(row[0]));
        const json::Object& object = settings.as_object();
        EXPECT_NE(object.find("peerCert")->as_string(), object.find("webCert")->as_string());
        keys.insert(object.find("peerCertPrivateKey")->as_string());
        keys.insert(object.find("webCertPrivateKey")->as_string());
    }
    EXPECT_EQ(keys.size(), 4U);
}

}  // namespace
}  // namespace sanitize

namespace sanitize {
namespace {

// A rule that fails at its first row stops its workers on the way out.
TEST(SuppliedRules, ATransfersTableWithoutIdStopsItsWorkersWithTheError) {
    log::set_stderr_enabled(false);
    TempDir temp;
    {
        Sqlite db(temp / "data.db");
        db.exec(
            "CREATE TABLE transfers (job_run_id INTEGER, folderid TEXT, rw_secret TEXT, ro_secret TEXT);"
            "INSERT INTO transfers VALUES (1, 'a', 'G', 'H'), (2, 'b', 'G', 'H');");
    }
    for (int round = 0; round < 20; ++round) {
        ServerDatabase database((temp / "data.db").string());
        database.connect();
        bool failed = false;
        for (auto& table : database.tables()) {
            try {
                table->sanitize();
            } catch (const MissingColumnError&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
        database.abandon();
    }
    log::set_stderr_enabled(true);
}

}  // namespace
}  // namespace sanitize

namespace sanitize {
namespace {

TEST(ValueSupply, StartedAheadMakesNoMoreThanItsLimitAndTheCallerMakesTheRest) {
    for (const Policy& policy : policies()) {
        Counter counter;
        SupplyOptions options = policy.options;
        options.limit = 100;
        options.batches_ahead = 1000;  // only the limit holds the workers back
        std::set<long> seen;
        {
            ValueSupply<long> supply([&] { return counter.next(); }, options);
            supply.start_ahead();
            // Made before anything is asked; then the workers end at their limit.
            while (counter.made.load() < 100) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(counter.made.load(), 100) << policy.name;
            for (int i = 0; i < 150; ++i) {
                EXPECT_TRUE(seen.insert(supply.next()).second) << policy.name;
            }
        }
        EXPECT_EQ(seen.size(), 150U) << policy.name;
        EXPECT_EQ(counter.made.load(), 150) << policy.name;
    }
}

TEST(ValueSupply, ACallerThatWaitsIsServedOnceTheWorkersReachTheirLimit) {
    // Asked for more than the workers may make, a waiting caller makes the rest itself.
    for (std::size_t limit : {0U, 1U, 7U, 64U}) {
        Counter counter;
        ValueSupply<long> supply([&] { return counter.next(); }, {3, 4, 2, false, limit});
        for (std::size_t i = 0; i < limit + 20; ++i) {
            supply.next();
        }
        EXPECT_EQ(counter.made.load(), static_cast<long>(limit + 20));
    }
}

// Work handed to the executor that has not ended: every worker of a supply has stopped when
// there is none.
std::size_t unfinished_jobs() {
    return Executor::shared().unfinished_jobs();
}

void make_transfers_database(const std::filesystem::path& path, int rows, bool with_id = true) {
    Sqlite db(path);
    db.exec(std::string("CREATE TABLE transfers (") + (with_id ? "id INTEGER PRIMARY KEY, " : "") +
            "job_run_id INTEGER, folderid TEXT, rw_secret TEXT, ro_secret TEXT);"
            "CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);"
            "INSERT INTO job_runs VALUES (1, 'run');");
    if (rows == 0) {
        return;
    }
    db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(rows) +
            ") INSERT INTO transfers (job_run_id, folderid, rw_secret, ro_secret) SELECT 1, 'f' || i, 'G', 'H' FROM s");
}

TEST(EarlySecrets, TheRuleUsesSecretsMadeWhileTheTransfersInfoWasRead) {
    log::set_stderr_enabled(false);
    TempDir temp;
    const int rows = 2500;
    make_transfers_database(temp / "data.db", rows);
    {
        ServerDatabase database((temp / "data.db").string());
        database.connect();
        database.start_folder_secrets();
        EXPECT_EQ(database.get_transfers_data().size(), static_cast<std::size_t>(rows));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // some are ready, maybe all
        for (auto& table : database.tables()) {
            table->sanitize();
        }
        database.release();
    }
    log::set_stderr_enabled(true);
    Sqlite db(temp / "data.db");
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    std::set<std::string> folder_ids;
    for (const auto& row : db.query("SELECT folderid, rw_secret, ro_secret FROM transfers")) {
        expect_consistent_secret(std::get<std::string>(row[0]), std::get<std::string>(row[1]),
                                 std::get<std::string>(row[2]));
        folder_ids.insert(std::get<std::string>(row[0]));
    }
    EXPECT_EQ(folder_ids.size(), static_cast<std::size_t>(rows));
}

TEST(EarlySecrets, StartedSecretsAreDroppedWhenNoRuleRuns) {
    log::set_stderr_enabled(false);
    TempDir temp;
    make_transfers_database(temp / "data.db", 5000);
    for (int round = 0; round < 10; ++round) {
        ServerDatabase database((temp / "data.db").string());
        database.connect();
        database.start_folder_secrets();
        EXPECT_GT(unfinished_jobs(), 0U);
        if (round % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the queue fills up
        } else {
            // A table list that is made but never sanitized drops them too.
            database.tables();
        }
        database.abandon();
    }
    EXPECT_EQ(unfinished_jobs(), 0U);
    log::set_stderr_enabled(true);
}

TEST(EarlySecrets, NoThreadStartsWithoutTransferRows) {
    log::set_stderr_enabled(false);
    TempDir temp;
    make_transfers_database(temp / "empty.db", 0);
    {
        Sqlite db(temp / "none.db");
        db.exec("CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);");
    }
    for (const char* name : {"empty.db", "none.db"}) {
        ServerDatabase database((temp / name).string());
        database.connect();
        database.start_folder_secrets();
        EXPECT_EQ(unfinished_jobs(), 0U) << name;
        database.abandon();
    }
    log::set_stderr_enabled(true);
}

TEST(EarlySecrets, ARuleThatFailsStopsTheSecretsStartedForIt) {
    log::set_stderr_enabled(false);
    TempDir temp;
    make_transfers_database(temp / "data.db", 3000, false);  // no id: the rule fails at its first row
    for (int round = 0; round < 10; ++round) {
        ServerDatabase database((temp / "data.db").string());
        database.connect();
        database.start_folder_secrets();
        database.get_transfers_data();
        bool failed = false;
        for (auto& table : database.tables()) {
            try {
                table->sanitize();
            } catch (const MissingColumnError&) {
                failed = true;
                EXPECT_EQ(unfinished_jobs(), 0U);  // joined when the rule ended
            }
        }
        EXPECT_TRUE(failed);
        database.abandon();
    }
    EXPECT_EQ(unfinished_jobs(), 0U);
    log::set_stderr_enabled(true);
}

}  // namespace
}  // namespace sanitize
