// The draft of a rules file made from real SQLite files: the kind it suggests for planted
// columns of every shape, that it holds no value of the databases, that it reads back through
// the rules file's own parser with every table and column as named whatever the names are,
// which tables it names, and that it reads a live source through the run's copy.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/data_generators/certificates.hpp"
#include "packages/data_generators/private_keys.hpp"
#include "packages/database/sqlite.hpp"
#include "packages/user_rules/draft.hpp"
#include "packages/user_rules/rules_file.hpp"
#include "support/json.hpp"
#include "support/test_helpers.hpp"

namespace sanitize::user_rules {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr int ROWS = 20;

std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t length) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += alphabet[pick(random)];
    return text;
}

constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Expected {
    // A kind, or "json" with the members below.
    std::string kind;
    std::vector<std::pair<std::string, std::string>> members = {};
};

struct PlantedColumn {
    const char* name;
    std::function<CellValue(int row)> value;
    Expected expected;
};

std::vector<PlantedColumn> planted_columns() {
    static std::mt19937 random(20240305);
    static const std::vector<std::string> certificates = {generate_self_signed_cert().second,
                                                          generate_self_signed_cert().second};
    static const std::vector<std::string> keys = {
        generate_private_key_like("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"),
        generate_private_key_like("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")};
    auto text = [](std::string value) { return CellValue(std::move(value)); };
    auto n = [](int row) { return std::to_string(row); };
    return {
        {"contact", [&](int row) { return text("person" + n(row) + ".zebracorn@acme-corp.com"); }, {"email"}},
        {"server",
         [&](int row) {
             return text(row % 3 == 0   ? "files" + n(row) + ".acme-corp.com:3839"
                         : row % 3 == 1 ? "10.20.30." + n(row)
                                        : "[2001:db8::" + n(row) + "]:443");
         },
         {"address"}},
        {"peers",
         [&](int row) { return text("a" + n(row) + ".acme-corp.com:1;10.20.31." + n(row) + ";;"); },
         {"address_list"}},
        {"callback",
         [&](int row) {
             return text("https://svc:Quokka" + n(row) + "@files.acme-corp.com:8443/share?sig=x" + n(row));
         },
         {"url"}},
        {"certificate_pem", [&](int row) { return text(certificates[row % 2]); }, {"certificate"}},
        {"signing", [&](int row) { return text(keys[row % 2]); }, {"private_key"}},
        {"settings",
         [&](int row) {
             return text(R"({"ldap": {"password": "Marmalade)" + n(row) + R"(", "hosts": ["dc)" + n(row) +
                         R"(.acme-corp.com:636"]}, "display": "Zeppelin)" + n(row) + R"(", "retries": 3})");
         },
         {"json", {{"/ldap/password", "text"}, {"/ldap/hosts/*", "address"}}}},
        {"fingerprint", [&](int) { return text(random_text(random, HEX, 40)); }, {"token"}},
        {"webhook_signature", [&](int) { return text(random_text(random, BASE64, 43) + "="); }, {"token"}},
        {"password", [&](int row) { return text("correct horse " + n(row) + " tangerine"); }, {"text"}},
        {"license_key", [&](int row) { return text("Kumquat-" + n(row)); }, {"text"}},
        {"credential", [&](int row) { return text("Walrus " + n(row)); }, {"text"}},
        {"display_name", [&](int row) { return text("Branch office " + n(row)); }, {"keep"}},
        {"record_id", [&](int) { return text(random_text(random, HEX, 32)); }, {"keep"}},
        {"listen_port", [&](int row) { return CellValue(std::int64_t{8000 + row}); }, {"port"}},
        {"retries", [&](int row) { return CellValue(std::int64_t{row % 4}); }, {"keep"}},
        {"ratio", [&](int row) { return CellValue(0.5 + row); }, {"keep"}},
        {"notes",
         [&](int row) { return text(row == 3 ? "ask otterhound.kim@acme-corp.com" : "no remarks " + n(row)); },
         {"text"}},
        {"mostly_emails",
         [&](int row) { return text(row == 7 ? "none" : "pelican" + n(row) + "@acme-corp.com"); },
         {"email"}},
        {"half_emails",
         [&](int row) { return text(row % 2 == 0 ? "heron" + n(row) + "@acme-corp.com" : "nobody here"); },
         {"text"}},
        {"unused", [&](int) { return CellValue(); }, {"keep"}},
        {"empty_texts", [&](int) { return text(""); }, {"keep"}},
        {"payload",
         [&](int row) {
             return CellValue(Blob{{0xff, 0xfe, static_cast<unsigned char>(row), 0x81}});
         },
         {"keep"}},
        {"session_secret",
         [&](int row) {
             return CellValue(Blob{{0xfe, 0x81, static_cast<unsigned char>(row), 0x00, 0xc3}});
         },
         {"token"}},
        {"options", [&](int row) { return text(R"({"colour": "teal", "size": )" + n(row) + "}"); }, {"keep"}},
        {"partly_json",
         [&](int row) { return text(row == 5 ? "gondola" : R"({"token": "Albatross)" + n(row) + R"("})"); },
         {"text"}},
    };
}

// data.db in `folder` with table "planted": an id and every planted column, ROWS rows.
fs::path make_planted_database(const fs::path& folder, const std::vector<PlantedColumn>& columns) {
    fs::create_directories(folder);
    const fs::path path = folder / "data.db";
    Sqlite db(path);
    std::string create = "CREATE TABLE planted (id INTEGER PRIMARY KEY";
    std::string insert = "INSERT INTO planted VALUES (?";
    for (const PlantedColumn& column : columns) {
        create += ", " + quote_identifier(column.name);
        insert += ", ?";
    }
    db.exec(create + ")");
    for (int row = 0; row < ROWS; ++row) {
        std::vector<CellValue> values{CellValue(std::int64_t{row + 1})};
        for (const PlantedColumn& column : columns)
            values.push_back(column.value(row));
        db.exec(insert + ")", values);
    }
    return path;
}

std::string draft_of(const std::vector<std::pair<fs::path, std::string>>& databases, const fs::path& work) {
    fs::create_directories(work);
    RulesDraft draft("sanitize_databases test", work);
    for (const auto& [path, file] : databases)
        draft.read_database(path, file);
    EXPECT_TRUE(fs::is_empty(work)) << "a work file was left behind";
    return draft.text();
}

std::vector<std::string> table_names(const RulesFile& file) {
    std::vector<std::string> names;
    for (const TableRules& table : file.tables)
        names.push_back(table.table);
    return names;
}

std::vector<std::string> column_names(const TableRules& table) {
    std::vector<std::string> names;
    for (const ColumnRule& column : table.columns)
        names.push_back(column.column);
    return names;
}

std::string describe(const ColumnRule& rule) {
    if (rule.kind) return std::string(kind_name(*rule.kind));
    std::string text = "json";
    for (const MemberRule& member : rule.members)
        text += " " + member.pointer + "=" + std::string(kind_name(member.kind));
    return text;
}

std::string describe(const Expected& expected) {
    std::string text = expected.kind;
    for (const auto& [pointer, kind] : expected.members)
        text += " " + pointer + "=" + kind;
    return text;
}

// The draft of one data.db that holds table "planted".
struct PlantedDraft {
    TempDir dir;
    std::vector<PlantedColumn> columns = planted_columns();
    fs::path database = make_planted_database(dir / "source", columns);
    std::string text = draft_of({{database, "data.db"}}, dir / "work");
};

TEST(RulesDraft, SuggestsTheKindThatEachPlantedColumnsShapeOrNameCallsFor) {
    const PlantedDraft planted_draft;
    const std::string& text = planted_draft.text;
    const RulesFile file = parse_rules(text, "draft.yaml");
    ASSERT_EQ(file.tables.size(), 1u) << text;
    const TableRules& planted = file.tables[0];
    EXPECT_EQ(planted.table, "planted");
    EXPECT_TRUE(planted.files.empty()) << "the only database's file name needs no filter";
    ASSERT_NE(planted.find("id"), nullptr);
    EXPECT_EQ(describe(*planted.find("id")), "keep");
    for (const PlantedColumn& column : planted_draft.columns) {
        const ColumnRule* rule = planted.find(column.name);
        ASSERT_NE(rule, nullptr) << column.name << "\n" << text;
        EXPECT_EQ(describe(*rule), describe(column.expected)) << column.name << "\n" << text;
    }
    // Every column has its comment: the declared type, the values, a reason.
    EXPECT_NE(text.find("    id: keep  # INTEGER; 20 values; numbers\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    fingerprint: token  # no declared type; 20 values; 20 look like random tokens\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    unused: keep  # no declared type; 0 values; no values\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("# A first draft of a rules file (--rules FILE), made by sanitize_databases test", 0), 0u);
    EXPECT_NE(text.find("\nversion: 1\ntables:\n  planted:  # 20 rows\n"), std::string::npos) << text;
}

// The texts of a JSON document's strings.
void strings_of(const json::Value& value, std::vector<std::string>& out) {
    if (value.is_string()) out.push_back(value.as_string());
    if (value.is_array())
        for (const json::Value& element : value.as_array())
            strings_of(element, out);
    if (value.is_object())
        for (const auto& [name, member] : value.as_object())
            strings_of(member, out);
}

// Every stretch of six or more letters and digits of a text.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : std::string(text) + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += c;
            continue;
        }
        if (word.size() >= 6) words.push_back(word);
        word.clear();
    }
    return words;
}

TEST(RulesDraft, HoldsNoValueOfTheDatabaseNorAnyWordOfSixCharactersOfOne) {
    const PlantedDraft planted_draft;
    const std::string& text = planted_draft.text;
    std::set<std::string> searched;
    Sqlite db(planted_draft.database);
    for (const auto& row : db.query("SELECT * FROM planted")) {
        for (const CellValue& cell : row) {
            std::string value;
            if (const auto* t = std::get_if<std::string>(&cell)) value = *t;
            if (const auto* b = std::get_if<Blob>(&cell)) value.assign(b->bytes.begin(), b->bytes.end());
            if (value.size() < 6) continue;
            searched.insert(value);
            std::vector<std::string> pieces;
            try {
                // In JSON only the strings are values: the member names are what a rule names.
                strings_of(json::parse(value), pieces);
            } catch (const Error&) {
                pieces.push_back(value);
            }
            for (const std::string& piece : pieces) {
                if (piece.size() >= 6) searched.insert(piece);
                for (const std::string& word : words_of(piece))
                    searched.insert(word);
            }
        }
    }
    ASSERT_GT(searched.size(), 200u);
    for (const std::string& value : searched) {
        EXPECT_EQ(text.find(value), std::string::npos) << "the draft holds '" << value << "'\n" << text;
    }
}

TEST(RulesDraft, ReadsBackToTheSameTablesAndColumnsWhateverTheirNames) {
    const std::vector<std::string> names = {
        "plain_name",
        "with space",
        "colon: inside",
        "hash # inside",
        R"(quotes " and ')",
        R"(back\slash)",
        "line\nbreak",
        "tab\there",
        "control\x01\x1f\x7f",
        "next line \xc2\x85 and C1 \xc2\x9b",
        "line separator \xe2\x80\xa8 paragraph \xe2\x80\xa9",
        "byte order mark \xef\xbb\xbf",
        "not a character \xef\xbf\xbe",
        "\xe5\xae\xa2\xe6\x88\xb7",
        "emoji \xf0\x9f\x98\x80",
        "-dash",
        "? question",
        "[bracket]",
        "{brace}",
        "*star",
        "&anchor",
        "!tag",
        "%percent",
        "@at",
        "`tick",
        "'single",
        "null",
        "True",
        "~",
        "123",
        "files",
        "json",
        "version",
        "",
        " leading",
        "trailing ",
        std::string(1500, 'x'),
        std::string(1200, '"'),
    };
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    {
        Sqlite data(dir / "a" / "data.db");
        std::string create = "CREATE TABLE " + quote_identifier(names[0]) + " (";
        for (std::size_t i = 0; i < names.size(); ++i)
            create += (i == 0 ? "" : ", ") + quote_identifier(names[i]);
        data.exec(create + ")");
        data.exec("INSERT INTO " + quote_identifier(names[0]) + " (" + quote_identifier(names[1]) +
                  ") VALUES ('one row')");
        for (std::size_t i = 1; i < names.size(); ++i) {
            data.exec("CREATE TABLE " + quote_identifier(names[i]) + " (c)");
            data.exec("INSERT INTO " + quote_identifier(names[i]) + " VALUES (1)");
        }
        data.exec("CREATE TABLE in_both (c); INSERT INTO in_both VALUES (1)");
    }
    {
        Sqlite history(dir / "b" / "history.db");
        history.exec("CREATE TABLE in_both (c, d); INSERT INTO in_both VALUES (1, 2)");
        history.exec("CREATE TABLE only_history (c); INSERT INTO only_history VALUES (1)");
    }
    const std::string text =
        draft_of({{dir / "a" / "data.db", "data.db"}, {dir / "b" / "history.db", "history.db"}}, dir / "work");
    const RulesFile file = parse_rules(text, "draft.yaml");
    std::vector<std::string> expected = names;
    expected.push_back("in_both");
    expected.push_back("only_history");
    ASSERT_EQ(table_names(file), expected);
    EXPECT_EQ(column_names(file.tables[0]), names);
    // A table of some database file names only is filtered to them, unless a column named
    // "files" takes the filter's key.
    EXPECT_EQ(file.find("with space")->files, std::vector<std::string>{"data.db"});
    EXPECT_EQ(file.find("files")->files, std::vector<std::string>{"data.db"});
    EXPECT_EQ(file.find("files")->columns.at(0).column, "c");
    EXPECT_TRUE(file.tables[0].files.empty());
    EXPECT_NE(text.find("    # only in data.db: a column named files takes the place of the files key\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(file.find("in_both")->files.empty());
    EXPECT_EQ(file.find("in_both")->columns.size(), 2u);
    EXPECT_EQ(file.find("only_history")->files, std::vector<std::string>{"history.db"});
}

TEST(RulesDraft, NamesEveryTableWithoutARuleThatHoldsRowsAndAVirtualTableForItsShadowTables) {
    TempDir dir;
    fs::create_directories(dir / "source");
    {
        Sqlite db(dir / "source" / "data.db");
        db.exec(
            "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT); "
            "INSERT INTO notes (body) VALUES ('first note'), ('second note'); "
            "CREATE TABLE empty_table (x); "
            "CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, token TEXT, name TEXT); "
            "INSERT INTO api_tokens VALUES (1, 'TOKENAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', 'first'); "
            "CREATE VIRTUAL TABLE docs USING fts5(title, body); "
            "INSERT INTO docs VALUES ('manual', 'how to restore'); "
            "CREATE VIRTUAL TABLE empty_docs USING fts5(body); "
            "CREATE TABLE computed (a TEXT, b TEXT GENERATED ALWAYS AS (upper(a)) VIRTUAL); "
            "INSERT INTO computed (a) VALUES ('lower'); "
            "ANALYZE;");
    }
    const std::string text = draft_of({{dir / "source" / "data.db", "data.db"}}, dir / "work");
    const RulesFile file = parse_rules(text, "draft.yaml");
    // Not sqlite_sequence, sqlite_stat1, the table of a built-in rule, an empty table, the
    // shadow tables of a full-text table, or a full-text table without rows.
    EXPECT_EQ(table_names(file), (std::vector<std::string>{"notes", "docs", "computed"})) << text;
    // Every column the catalogue lists, the hidden ones too: --strict asks for all of them.
    EXPECT_EQ(column_names(*file.find("docs")), (std::vector<std::string>{"title", "body", "docs", "rank"}));
    EXPECT_NE(text.find("  docs:  # 1 row; a virtual table, with the rows of its shadow tables\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("    b: keep  # TEXT; generated by SQLite from other columns\n"), std::string::npos) << text;
}

TEST(RulesDraft, ReadsWhatALiveSourceHasCommittedToItsWal) {
    TempDir dir;
    fs::create_directories(dir / "source");
    const fs::path source = dir / "source" / "history.db";
    Sqlite server(source);
    server.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    server.exec("CREATE TABLE sessions (id INTEGER PRIMARY KEY, contact TEXT)");
    server.exec("INSERT INTO sessions VALUES (1, 'ibis.one@acme-corp.com'), (2, 'ibis.two@acme-corp.com')");
    // The server is still running: what it committed is in the WAL only.
    ASSERT_TRUE(fs::exists(dir / "source" / "history.db-wal"));
    const std::string before = testing_support::tree_fingerprint(dir / "source");
    const std::string text = draft_of({{source, "history.db"}}, dir / "work");
    EXPECT_NE(text.find("  sessions:  # 2 rows\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    contact: email  # TEXT; 2 values; 2 look like e-mail addresses\n"), std::string::npos)
        << text;
    EXPECT_EQ(testing_support::tree_fingerprint(dir / "source"), before) << "the source was written to";
}

TEST(RulesDraft, ASourceThatIsNoDatabaseRaisesAndLeavesNoWorkFile) {
    TempDir dir;
    testing_support::write_file(dir / "source" / "data.db", std::string(4096, 'x'));
    fs::create_directories(dir / "work");
    RulesDraft draft("sanitize_databases test", dir / "work");
    EXPECT_THROW(draft.read_database(dir / "source" / "data.db", "data.db"), DatabaseError);
    EXPECT_TRUE(fs::is_empty(dir / "work"));
}

}  // namespace
}  // namespace sanitize::user_rules
