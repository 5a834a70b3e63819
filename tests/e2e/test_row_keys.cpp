// How every changing rule writes its rows back, whatever the table's key looks like: a row
// whose id is null still gets its fakes and keeps its other values, rows that share an id
// all end with the values of the last of them, and generated columns follow from the fakes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace testing_support {
namespace {

using sanitize::CellValue;
using Rows = std::vector<std::vector<CellValue>>;

// One changing rule: its table, its columns besides `id` and `note`, the values of a row
// that holds the secret text `s`, and the column where the fakes show.
struct Rule {
    const char* table;
    std::vector<std::string> columns;
    std::function<std::vector<CellValue>(const std::string& s)> values;
    const char* watched;
};

std::vector<CellValue> texts(std::initializer_list<std::string> values) {
    return std::vector<CellValue>(values.begin(), values.end());
}

const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = {
        {"profiles",
         {"settings"},
         [](const std::string& s) {
             return texts({R"({"settings": [{"values": {"custom_tracker": ")" + s + R"(.corp.io:3000"}}]})"});
         },
         "settings"},
        {"transfers",
         {"job_run_id", "folderid", "rw_secret", "ro_secret"},
         [](const std::string& s) {
             return std::vector<CellValue>{std::int64_t{1}, "folder" + s, "RW" + s, "RO" + s};
         },
         "rw_secret"},
        {"bootstrap_tokens", {"token"}, [](const std::string& s) { return texts({s}); }, "token"},
        {"api_tokens", {"token"}, [](const std::string& s) { return texts({s}); }, "token"},
        {"web_hooks", {"url"}, [](const std::string& s) { return texts({"https://" + s + ".corp.io/hook"}); }, "url"},
        {"clients",
         {"_type", "advanced_settings"},
         [](const std::string& s) {
             return texts({"ProxyModel", R"({"bindInterfaces": [{"address": ")" + s +
                                             R"(.corp.io", "port": 1}], "bindInterface": ")" + s +
                                             R"(.corp.io", "proxyServerLocalAddrs": ["10.0.0.1/32"]})"});
         },
         "advanced_settings"},
        {"trackers",
         {"body_json"},
         [](const std::string& s) { return texts({R"({"host": ")" + s + R"(.corp.io", "port": 3000})"}); },
         "body_json"},
        {"notification_destinations", {"email"}, [](const std::string& s) { return texts({s + "@corp.io"}); }, "email"},
        {"access_control_entries",
         {"username", "name", "email"},
         [](const std::string& s) {
             return texts({s + "@corp.io", s + "@corp.io", s + "@corp.io"});
         },
         "email"},
        {"storage_configs",
         {"name", "type", "config"},
         [](const std::string& s) {
             return texts({"store", "s3", R"({"accessID": ")" + s + R"(", "bucket": "b"})"});
         },
         "config"},
        {"app_config",
         {"settings"},
         [](const std::string& s) { return texts({R"({"clientId": ")" + s + R"(", "clientSecret": "x"})"}); },
         "settings"},
    };
    return all;
}

// How a table declares its key; `order` reads its rows back in row order.
struct KeyLayout {
    const char* what;
    std::string (*create)(const Rule& rule);
    bool without_rowid;
};

std::string column_list(const Rule& rule) {
    std::string list;
    for (const std::string& column : rule.columns)
        list += ", \"" + column + "\"";
    return list;
}

std::string table_with(const Rule& rule, const std::string& id, const std::string& tail = ")") {
    return "CREATE TABLE " + std::string(rule.table) + " (" + id + ", note TEXT" + column_list(rule) + tail + ";";
}

const KeyLayout NULLABLE_LAYOUTS[] = {
    {"id TEXT without index", [](const Rule& r) { return table_with(r, "id TEXT"); }, false},
    {"id with an index that allows repeats",
     [](const Rule& r) {
         return table_with(r, "id TEXT") + "CREATE INDEX by_id_" + r.table + " ON " + r.table + " (id);";
     },
     false},
    {"id UNIQUE (nulls may repeat)", [](const Rule& r) { return table_with(r, "id TEXT UNIQUE"); }, false},
    {"id beside the primary key of a table without rowid",
     [](const Rule& r) { return table_with(r, "k INTEGER PRIMARY KEY, id TEXT", ") WITHOUT ROWID"); }, true},
};

const KeyLayout REPEATABLE_LAYOUTS[] = {
    NULLABLE_LAYOUTS[0],
    NULLABLE_LAYOUTS[1],
    NULLABLE_LAYOUTS[3],
    {"id compared without case", [](const Rule& r) { return table_with(r, "id TEXT COLLATE NOCASE"); }, false},
    {"unique index of another collation",
     [](const Rule& r) {
         return table_with(r, "id TEXT COLLATE NOCASE") + "CREATE UNIQUE INDEX by_id_" + r.table + " ON " + r.table +
                " (id COLLATE BINARY);";
     },
     false},
};

void insert_rows(SanitizerCase& run, const Rule& rule, const KeyLayout& layout,
                 const std::vector<std::pair<CellValue, std::string>>& rows, const std::string& secret) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<CellValue> values = rule.values(secret + std::to_string(i + 1));
        values.insert(values.begin(), {rows[i].first, rows[i].second});
        std::string sql =
            "INSERT INTO " + std::string(rule.table) + " (id, note" + column_list(rule) + ") VALUES (?, ?";
        for (std::size_t c = 0; c < rule.columns.size(); ++c)
            sql += ", ?";
        if (layout.without_rowid) {
            // Row order of a table without rowid is its key order.
            sql = "INSERT INTO " + std::string(rule.table) + " (k, id, note" + column_list(rule) + ") VALUES (" +
                  std::to_string(i + 1) + ", ?, ?";
            for (std::size_t c = 0; c < rule.columns.size(); ++c)
                sql += ", ?";
        }
        run.exec(sql + ")", values);
    }
}

Rows read_back(SanitizerCase& run, const Rule& rule, const KeyLayout& layout) {
    return run.copy().query("SELECT note, \"" + std::string(rule.watched) + "\", id FROM " + rule.table + " ORDER BY " +
                            (layout.without_rowid ? "k" : "rowid"));
}

// Every changing rule's table in one database, laid out the same way.
template <typename Check>
void for_every_rule(const KeyLayout& layout, const std::vector<std::pair<CellValue, std::string>>& rows,
                    const std::string& secret, Check&& check) {
    SCOPED_TRACE(layout.what);
    SanitizerCase run(false);
    run.exec("CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO job_runs VALUES (1, 'Run');");
    for (const Rule& rule : rules()) {
        run.exec(layout.create(rule));
        insert_rows(run, rule, layout, rows, secret);
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_TRUE(run.source_unchanged());
    EXPECT_EQ(integrity_of(run.copy_path()), "ok");
    const std::string bytes = read_file(run.copy_path());
    for (const Rule& rule : rules()) {
        SCOPED_TRACE(rule.table);
        const Rows result = read_back(run, rule, layout);
        ASSERT_EQ(result.size(), rows.size());
        for (const auto& row : result) {
            EXPECT_EQ(text_of(row[1]).find(secret), std::string::npos) << text_of(row[1]);
        }
        check(result);
    }
    // Nothing of a replaced value is left in the file.
    EXPECT_EQ(bytes.find(secret), std::string::npos);
}

TEST(RowKeys, ARowWhoseIdIsNullGetsItsFakesAndKeepsItsOtherValues) {
    const CellValue null = std::monostate{};
    for (const KeyLayout& layout : NULLABLE_LAYOUTS) {
        for_every_rule(layout, {{null, "own one"}, {null, "own two"}, {std::string("x"), "keyed"}}, "NULLKEYSECRET",
                       [](const Rows& result) {
                           EXPECT_EQ(result[0][0], CellValue("own one"));
                           EXPECT_EQ(result[1][0], CellValue("own two"));
                           EXPECT_EQ(result[2][0], CellValue("keyed"));
                       });
    }
}

TEST(RowKeys, RowsThatShareAnIdAllEndWithTheValuesOfTheLastOfThem) {
    for (const KeyLayout& layout : REPEATABLE_LAYOUTS) {
        const bool nocase = std::string(layout.what).find("case") != std::string::npos ||
                            std::string(layout.what).find("collation") != std::string::npos;
        // Under NOCASE, "a" and "A" are one id.
        const std::string second_id = nocase ? "A" : "a";
        for_every_rule(layout, {{std::string("a"), "first"}, {second_id, "second"}, {std::string("b"), "third"}},
                       "SHAREDKEYSECRET", [&](const Rows& result) {
                           // Each row keeps its own id, equal under the column's comparison.
                           EXPECT_EQ(result[0][2], CellValue("a"));
                           EXPECT_EQ(result[1][2], CellValue(second_id));
                           EXPECT_EQ(result[0][0], CellValue("second"));
                           EXPECT_EQ(result[1][0], CellValue("second"));
                           EXPECT_EQ(result[2][0], CellValue("third"));
                           // One write-back set both rows: the same fakes.
                           EXPECT_EQ(result[0][1], result[1][1]);
                           EXPECT_NE(result[1][1], result[2][1]);
                       });
    }
}

TEST(RowKeys, GeneratedColumnsFollowFromTheFakes) {
    for (const char* kind : {"VIRTUAL", "STORED"}) {
        SCOPED_TRACE(kind);
        SanitizerCase run(false);
        run.exec("CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO job_runs VALUES (1, 'Run');");
        for (const Rule& rule : rules()) {
            const std::string generated = ", prefix TEXT GENERATED ALWAYS AS (substr(\"" + std::string(rule.watched) +
                                          "\", 1, 48)) " + kind + ", size INTEGER AS (length(\"" + rule.watched +
                                          "\")) " + kind + ")";
            run.exec(table_with(rule, "id INTEGER PRIMARY KEY", generated));
            for (int id = 1; id <= 2; ++id) {
                std::vector<CellValue> values = rule.values("GENERATEDSECRET" + std::to_string(id));
                values.insert(values.begin(), {std::int64_t{id}, "note " + std::to_string(id)});
                std::string sql =
                    "INSERT INTO " + std::string(rule.table) + " (id, note" + column_list(rule) + ") VALUES (?, ?";
                for (std::size_t c = 0; c < rule.columns.size(); ++c)
                    sql += ", ?";
                run.exec(sql + ")", values);
            }
        }
        run.run();
        ASSERT_TRUE(succeeded(run));
        EXPECT_TRUE(run.source_unchanged());
        EXPECT_EQ(integrity_of(run.copy_path()), "ok");
        for (const Rule& rule : rules()) {
            SCOPED_TRACE(rule.table);
            const Rows rows = run.copy().query("SELECT note, \"" + std::string(rule.watched) +
                                               "\", prefix, size FROM " + rule.table + " ORDER BY id");
            ASSERT_EQ(rows.size(), 2U);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::string value = text_of(rows[i][1]);
                EXPECT_EQ(rows[i][0], CellValue("note " + std::to_string(i + 1)));
                EXPECT_EQ(value.find("GENERATEDSECRET"), std::string::npos) << value;
                EXPECT_EQ(rows[i][2], CellValue(value.substr(0, 48)));
                EXPECT_EQ(rows[i][3], CellValue(static_cast<std::int64_t>(value.size())));
            }
        }
        EXPECT_EQ(read_file(run.copy_path()).find("GENERATEDSECRET"), std::string::npos);
    }
}

}  // namespace
}  // namespace testing_support
