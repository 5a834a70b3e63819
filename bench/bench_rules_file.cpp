// The rules file: how long a large file takes to read and check, and how many rows per second
// a rule of the file rewrites, kind by kind, beside the built-in e-mail rule on as many rows.
//
//   build/bench/bench_rules_file [ROWS [ONLY]]   (default 100000; ONLY: "built-in" or one kind,
//                                                 to count one part's instructions with perf stat)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "packages/database/db.hpp"
#include "packages/user_rules/file_rules.hpp"
#include "packages/user_rules/rules_file.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the steady clock at the call, so a caller must take the figure before doing any further
// work, such as printing.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 50 tables of 10 columns: whole-column kinds and JSON members.
std::string large_rules_file() {
    const char* kinds[] = {"keep", "text", "token", "email", "address", "url", "port", "null"};
    std::string text = "version: 1\ntables:\n";
    for (int t = 0; t < 50; ++t) {
        text += "  table_" + std::to_string(t) + ":\n    files: [data.db, history.db]\n";
        for (int c = 0; c < 9; ++c) {
            // Shifts the kinds by one from table to table, so that neighbouring tables differ:
            // column_0 is "keep" in table_0 and "text" in table_1, and column_8 of table_0 wraps
            // round to "keep" again.
            text += "    column_" + std::to_string(c) + ": " + kinds[(t + c) % 8] + "\n";
        }
        // The tenth column has member paths in place of a kind. 50 tables of nine plain columns
        // and this one make the 500 columns that main prints.
        text += "    settings:\n      json:\n        /a/*/password: text\n        /b/host: address\n";
    }
    return text;
}

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "bench_rules_file: %s\n", error != nullptr ? error : "SQLite failed");
        std::exit(1);
    }
}

// notification_destinations with `rows` e-mail addresses, and for each kind of the file a table
// of as many rows of the same shape (an id and a value, as the built-in rule's table has).
void make_database(const fs::path& path, long rows) {
    sqlite3* db = nullptr;
    sqlite3_open(path.string().c_str(), &db);
    // One transaction spans all five tables; without it SQLite would commit each CREATE and each
    // INSERT on its own.
    exec(db, "BEGIN");
    const struct {
        const char* table;
        const char* column;
        // An SQL expression over the row number i, not a literal: it is pasted into the INSERT as
        // it stands, hence the quotes inside.
        const char* value;
    } tables[] = {
        {"notification_destinations", "email", "'person' || i || '@acme-corp.com'"},
        {"file_email", "value", "'person' || i || '@acme-corp.com'"},
        {"file_token", "value", "lower(hex(randomblob(16)))"},
        {"file_text", "value", "'Call me at ' || i || ' after the meeting'"},
        {"file_address", "value", "'host' || i || '.acme-corp.com:443'"},
    };
    for (const auto& [table, column, value] : tables) {
        // The recursive query counts i from 1 up to `rows`, and i is also the id. Row 7 of
        // file_email becomes person7@acme-corp.com.
        exec(db, std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, " + column + " TEXT);" +
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(rows) + ") INSERT INTO " + table + " SELECT i, " + value + " FROM n;");
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sanitize;
    const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
    const std::string only = argc > 2 ? argv[2] : "";
    log::set_stderr_enabled(false);

    const std::string text = large_rules_file();
    std::vector<double> times;
    for (int round = 0; round < 20; ++round) {
        const auto start = Clock::now();
        const user_rules::RulesFile file = user_rules::parse_rules(text, "large.yaml");
        times.push_back(seconds_since(start));
        // A parse that lost tables would give a meaningless time, so the run stops here with
        // status 1.
        if (file.tables.size() != 50) {
            return 1;
        }
    }
    // With 20 sorted times, index 10 is the upper of the two middle ones; a few slow rounds do not
    // move it.
    std::sort(times.begin(), times.end());
    std::printf("rules file of 50 tables, 500 columns: read and checked in %.2f ms (median of 20)\n",
                times[times.size() / 2] * 1e3);

    const fs::path folder =
        fs::temp_directory_path() / ("bench_rules_file_" + std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    // Built once and then only copied, so that every measurement starts from the same unsanitized
    // rows.
    make_database(folder / "source.db", rows);
    // Copying and connecting happen here, before a caller starts its clock. The copy overwrites
    // the data.db of the measurement before, whose database object has gone out of scope by then.
    auto fresh = [&] {
        fs::copy_file(folder / "source.db", folder / "data.db", fs::copy_options::overwrite_existing);
        auto database = std::make_unique<ServerDatabase>((folder / "data.db").string());
        database->connect();
        return database;
    };
    if (only.empty() || only == "built-in") {
        auto database = fresh();
        const auto start = Clock::now();
        for (auto& table : database->tables()) {
            if (table->name() == "notification_destinations") {
                table->sanitize();
            }
        }
        // The commit belongs to the timed span, so the cost of making the changes permanent
        // counts. The loop below does the same, which keeps the figures comparable.
        database->commit();
        const double elapsed = seconds_since(start);
        std::printf("%-30s %9.0f rows/s\n", "built-in e-mail rule", static_cast<double>(rows) / elapsed);
    }
    // Each kind needs a table file_<kind> with a value column in make_database; a kind added here
    // needs one there too.
    for (const char* kind : {"email", "token", "text", "address"}) {
        if (!only.empty() && only != kind) {
            continue;
        }
        // For "email" this gives a table file_email whose column value has the kind email.
        std::string text = "version: 1\ntables:\n  file_";
        text += kind;
        text += ":\n    value: ";
        text += kind;
        text += "\n";
        const user_rules::RulesFile file = user_rules::parse_rules(text, "bench.yaml");
        auto database = fresh();
        const auto start = Clock::now();
        user_rules::FileRules rules(file, "data.db", ReplacedValues::none());
        rules.run(*database);
        database->commit();
        const double elapsed = seconds_since(start);
        std::printf("%-30s %9.0f rows/s\n", (std::string("rules file, kind ") + kind).c_str(),
                    static_cast<double>(rows) / elapsed);
    }
    fs::remove_all(folder);
    return 0;
}
