// How much of a database the leak audit reads: every page of a table once, for the search,
// and no whole pass before it. Counted at the file: a VFS that is SQLite's default one with
// every read counted.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>

#include "packages/audit/audit.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;

std::atomic<long> g_reads{0};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_counting{};

// The real VFS's methods of a file, and the same with reads counted. A file keeps the real
// VFS's structure; only its methods are swapped.
struct Methods {
    sqlite3_io_methods counted{};  // first: a pointer to it is one to the whole
    const sqlite3_io_methods* real = nullptr;
};
std::array<Methods, 8> g_methods;
std::mutex g_methods_mutex;

int counted_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    ++g_reads;
    const auto* methods = reinterpret_cast<const Methods*>(file->pMethods);
    return methods->real->xRead(file, buffer, amount, offset);
}

int counted_open(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = g_real->xOpen(g_real, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) {
        return rc;
    }
    const std::lock_guard<std::mutex> lock(g_methods_mutex);
    for (Methods& methods : g_methods) {
        if (methods.real == nullptr) {
            methods.real = file->pMethods;
            methods.counted = *file->pMethods;
            methods.counted.xRead = counted_read;
        }
        if (methods.real == file->pMethods) {
            file->pMethods = reinterpret_cast<const sqlite3_io_methods*>(&methods);
            return rc;
        }
    }
    return rc;
}

// Pages of the table, from the file's own page count.
long pages_of(const std::string& path) {
    Sqlite db(path);
    return static_cast<long>(std::get<std::int64_t>(db.scalar("PRAGMA page_count")));
}

TEST(AuditReads, ReadEveryPageOnceAndNoWholePassBeforeTheSearch) {
    if (platform::sqlite_vfs() != nullptr) {
        GTEST_SKIP() << "the tool opens files through a VFS of its own here";
    }
    log::set_stderr_enabled(false);
    // The tests after this one in the same process see standard error again.
    struct StderrBack {
        ~StderrBack() { log::set_stderr_enabled(true); }
    } stderr_back;
    TempDir temp;
    const std::string path = (temp / "data.db").string();
    {
        Sqlite db(path);
        db.exec("CREATE TABLE events (id INTEGER PRIMARY KEY, payload TEXT)");
        db.exec(
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 20000) "
            "INSERT INTO events SELECT i, printf('{\"n\": %d, \"text\": \"%s\"}', i, hex(randomblob(100))) FROM s");
    }
    const long pages = pages_of(path);
    ASSERT_GT(pages, 1000);

    g_real = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_real, nullptr);
    g_counting = *g_real;
    g_counting.zName = "counting";
    g_counting.pNext = nullptr;
    g_counting.xOpen = counted_open;
    ASSERT_EQ(sqlite3_vfs_register(&g_counting, 1), SQLITE_OK);
    struct Unregister {
        ~Unregister() { sqlite3_vfs_unregister(&g_counting); }
    } unregister;

    for (const unsigned threads : {1U, 2U}) {
        g_reads = 0;
        audit::LeakAudit audit;
        audit.note_replaced("an-original-value", "a-fake-value");
        audit::InspectOptions options;
        options.threads = threads;
        options.rows_per_unit = 2000;
        const audit::AuditResult result = audit.inspect(path, options);
        EXPECT_EQ(result.findings, 0U);
        // Each piece reads the few pages above its rows once more; a second pass would read
        // all of them twice.
        EXPECT_GE(g_reads.load(), pages) << threads << " threads";
        EXPECT_LT(g_reads.load(), pages + pages / 4) << threads << " threads";
    }
}

}  // namespace
}  // namespace sanitize
