// Profiles: the addresses of known hosts, custom tracker and server origin become local
// addresses, one fake per address text and parameter across all profiles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rules_harness.hpp"

namespace {

using namespace testing_support;
namespace json = sanitize::json;
using sanitize::CellValue;

constexpr const char* PROFILES_TABLE = "CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);";

// Settings with one item whose "values" hold `values_json`.
std::string one_item(const std::string& values_json) {
    return R"({"settings": [{"name": "folder", "values": )" + values_json + "}]}";
}

std::string custom_tracker_after(SanitizerCase& run, std::int64_t id) {
    auto settings = json_of(run.copy().scalar("SELECT settings FROM profiles WHERE id = " + std::to_string(id)));
    const auto& items = member(settings, "settings");
    if (!items.is_array() || items.as_array().empty()) {
        ADD_FAILURE() << "no items left in profile " << id;
        return {};
    }
    return text_member(member(items.as_array()[0], "values"), "custom_tracker");
}

TEST(ProfilesRule, EmptyTableLogsTraceAndWritesNothing) {
    SanitizerCase run;
    run.exec(PROFILES_TABLE);
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "ProfilesTable"), 1u);
    EXPECT_EQ(traced_kinds(run.log()), (std::vector<std::string>{"TransfersTable", "ProfilesTable"}));
    EXPECT_TRUE(table_warnings(run.log()).empty());
    EXPECT_TRUE(all_lines_well_formed(run.log()));
}

// Each value is one profile's whole "custom_tracker"; the result must have the given shape.
// The address texts are chosen so that none stands inside another profile's value.
TEST(ProfilesRule, EachSegmentBecomesLocalAddressWithPortWhereItHadOne) {
    struct Case {
        const char* value;
        const char* shape;
    };
    const Case cases[] = {
        {"tracker.one.io:3000", "{L}:{P}"},
        {"tracker.two.io", "{L}"},
        {"10.0.0.1", "{L}"},
        {"10.0.0.2:3839", "{L}:{P}"},
        {"portx:80abc", "{L}:{P}"},             // digits after ":" are enough; the rest goes too
        {"my_host-1.x:0", "{L}:{P}"},           // "_" "-" "." belong to the host
        {"fe80::1", "{L}"},                     // IPv6 literal: no port
        {"[fe80::2]:443", "{L}"},               // bracketed host: not host:port
        {"2001:0db8::1", "{L}:{P}"},            // first group, ":" and a digit look like host:port
        {"https://mgmt.three.io:8443", "{L}"},  // a scheme is not a port
        {"colon.four.io:", "{L}"},              // no digit after ":"
        {"gap.five;;gap.six", "{L};;{L}"},      // empty segment between two addresses
        {";;", ";;"},                           // only separators: no addresses
        {"end.seven;", "{L};"},                 // a trailing separator stays
        {";start.eight:1", ";{L}:{P}"},         // a leading separator stays
        {"pre.nine; blank.ten:80", "{L};{L}"},  // a blank before the host: bare address, port gone
        {"h\u00f4st.eleven:80", "{L}"},         // non-ASCII letters are not host characters
        {"x.twelve:1;y.twelve;z.twelve:2", "{L}:{P};{L};{L}:{P}"},
    };
    SanitizerCase run;
    run.exec(PROFILES_TABLE);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        run.exec("INSERT INTO profiles VALUES (?, 'p', ?)",
                 {static_cast<std::int64_t>(i + 1),
                  one_item(std::string(R"({"custom_tracker": ")") + cases[i].value + R"("})")});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string("custom_tracker = \"") + cases[i].value + "\"");
        EXPECT_TRUE(has_shape(custom_tracker_after(run, static_cast<std::int64_t>(i + 1)), cases[i].shape));
    }
}

TEST(ProfilesRule, OneAddressTextGetsOneFakeAcrossProfilesItemsAndPositions) {
    SanitizerCase run;
    run.exec(PROFILES_TABLE);
    // The same tracker appears in two profiles, in a second item and at several positions.
    run.exec(R"(INSERT INTO profiles VALUES
      (1, 'first', '{"settings": [{"values": {"custom_tracker": "t.corp.io:3000;other.corp.io;t.corp.io:3000"}}]}'),
      (2, 'second', '{"settings": [{"values": {}}, {"values": {"custom_tracker": "other.corp.io;t.corp.io:3000"}}]}'))");
    run.run();
    ASSERT_TRUE(succeeded(run));

    const std::string first = custom_tracker_after(run, 1);
    ASSERT_TRUE(has_shape(first, "{L}:{P};{L};{L}:{P}")) << first;
    const auto segments_of = [](const std::string& value) {
        std::vector<std::string> segments;
        std::size_t start = 0;
        for (std::size_t end; (end = value.find(';', start)) != std::string::npos; start = end + 1) {
            segments.push_back(value.substr(start, end - start));
        }
        segments.push_back(value.substr(start));
        return segments;
    };
    const auto a = segments_of(first);
    EXPECT_EQ(a[0], a[2]) << "the same address text got two fakes in one value";

    auto second_settings = json_of(run.copy().scalar("SELECT settings FROM profiles WHERE id = 2"));
    const auto& items = member(second_settings, "settings").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::dump(items[0]), R"({"values": {}})") << "an item without the parameter gains nothing";
    const auto b = segments_of(text_member(member(items[1], "values"), "custom_tracker"));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], a[1]) << "other.corp.io got another fake in the second profile";
    EXPECT_EQ(b[1], a[0]) << "t.corp.io:3000 got another fake in the second profile";
}

// Each item of a list is replaced whole: an address that another one begins with, or holds,
// never cuts into it, in whichever order the two were met, in one value or in two profiles.
TEST(ProfilesRule, AnAddressInsideALongerOneNeverCutsIt) {
    struct Case {
        const char* first;   // custom_tracker of the earlier profile
        const char* second;  // custom_tracker of the later one
        const char* first_shape;
        const char* second_shape;
    };
    const Case cases[] = {
        // a host within a longer host with a port (the customer's domain must go)
        {"fileserver-01", "fileserver-01.secret-client.com:3839", "{L}", "{L}:{P}"},
        {"fileserver-02.secret-client.com:3839", "fileserver-02", "{L}:{P}", "{L}"},
        // an address within an address with a port
        {"10.20.30.4", "10.20.30.40:3839", "{L}", "{L}:{P}"},
        // one IPv4 address a prefix of another
        {"10.1.1.2", "10.1.1.25", "{L}", "{L}"},
        {"10.2.2.25", "10.2.2.2", "{L}", "{L}"},
        // a host inside a longer one, both in one list
        {"host;myhost:80", "other.three", "{L};{L}:{P}", "{L}"},
        // a text that a fake begins with is not replaced inside that fake
        {"10.0.0.1", "192.168", "{L}", "{L}"},
    };
    SanitizerCase run;
    run.exec(PROFILES_TABLE);
    std::int64_t id = 0;
    for (const Case& c : cases) {
        for (const char* value : {c.first, c.second}) {
            run.exec("INSERT INTO profiles VALUES (?, 'p', ?)",
                     {++id, one_item(std::string(R"({"custom_tracker": ")") + value + R"("})")});
        }
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(run.log().find("WARNING"), std::string::npos) << run.log();
    id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        EXPECT_TRUE(has_shape(custom_tracker_after(run, ++id), c.first_shape));
        EXPECT_TRUE(has_shape(custom_tracker_after(run, ++id), c.second_shape));
    }
    const std::string bytes = read_file(run.copy_path());
    for (const char* original : {"secret-client", "fileserver", "10.20.30", "myhost"}) {
        EXPECT_EQ(bytes.find(original), std::string::npos) << original;
    }
}

TEST(ProfilesRule, AllThreeParametersAreReplacedAndNestedLookalikeIsNot) {
    SanitizerCase run;
    run.exec(PROFILES_TABLE);
    run.exec(R"(INSERT INTO profiles VALUES (1, 'p', '{"settings": [{"values": {
        "folder_defaults.known_hosts": "10.20.30.40:3839;nas.corp.io",
        "folder_defaults": {"known_hosts": "nested.corp.io:1"},
        "known_hosts": "plain.corp.io:2",
        "custom_tracker": "t.corp.io:3000",
        "server_origin": "mgmt.corp.io",
        "Custom_Tracker": "upper.corp.io:4"}}]}'))");
    run.run();
    ASSERT_TRUE(succeeded(run));
    auto settings = json_of(run.copy().scalar("SELECT settings FROM profiles"));
    const auto& values = member(member(settings, "settings").as_array().at(0), "values");
    EXPECT_EQ(keys_of(values),
              (std::vector<std::string>{"folder_defaults.known_hosts", "folder_defaults", "known_hosts",
                                        "custom_tracker", "server_origin", "Custom_Tracker"}));
    EXPECT_TRUE(has_shape(text_member(values, "folder_defaults.known_hosts"), "{L}:{P};{L}"));
    EXPECT_TRUE(has_shape(text_member(values, "custom_tracker"), "{L}:{P}"));
    EXPECT_TRUE(has_shape(text_member(values, "server_origin"), "{L}"));
    EXPECT_EQ(json::dump(member(values, "folder_defaults")), R"({"known_hosts": "nested.corp.io:1"})");
    EXPECT_EQ(text_member(values, "known_hosts"), "plain.corp.io:2");
    EXPECT_EQ(text_member(values, "Custom_Tracker"), "upper.corp.io:4");
}

// Rows whose values hold nothing to replace are still written, once per parameter, in the
// tool's JSON style; other columns keep their values and storage classes.
TEST(ProfilesRule, EveryRowIsRewrittenInJsonStyle) {
    struct Case {
        CellValue settings;
        const char* expected;
    };
    const Case cases[] = {
        {std::string(R"({"settings":[{"name":"café","values":{"custom_tracker":"","server_origin":null,)"
                     R"("folder_defaults.known_hosts":0,"x":1.0,"y":1e2,"z":[false,{}]}}],"extra":"\u00e9\/"})"),
         R"({"settings": [{"name": "caf\u00e9", "values": {"custom_tracker": "", "server_origin": null, )"
         R"("folder_defaults.known_hosts": 0, "x": 1.0, "y": 100.0, "z": [false, {}]}}], "extra": "\u00e9/"})"},
        {std::string(R"({"settings": [{"values": {"custom_tracker": false, "server_origin": [], )"
                     R"("folder_defaults.known_hosts": {}}}]})"),
         R"({"settings": [{"values": {"custom_tracker": false, "server_origin": [], "folder_defaults.known_hosts": {}}}]})"},
        {std::string(R"({"settings": ""})"), R"({"settings": ""})"},
        {std::string(R"({"settings": {}, "more": "😀"})"), R"({"settings": {}, "more": "\ud83d\ude00"})"},
        {std::string(R"({"settings": []})"), R"({"settings": []})"},
        {utf16le_blob(R"({"settings": [{"values": {"note": "ü"}}]})"),
         R"({"settings": [{"values": {"note": "\u00fc"}}]})"},
    };
    SanitizerCase run;
    run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings, score REAL, raw BLOB);");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        run.exec("INSERT INTO profiles VALUES (?, ?, ?, 2.5, x'00ff')",
                 {static_cast<std::int64_t>(i + 1), "profile " + std::to_string(i + 1), cases[i].settings});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "ProfilesTable"), 1u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("profile " + std::to_string(i + 1));
        auto row = run.copy().query("SELECT name, settings, typeof(settings), score, raw FROM profiles WHERE id = ?",
                                    {static_cast<std::int64_t>(i + 1)});
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(text_of(row[0][0]), "profile " + std::to_string(i + 1));
        EXPECT_EQ(text_of(row[0][2]), "text");
        EXPECT_EQ(text_of(row[0][1]), cases[i].expected);
        EXPECT_EQ(row[0][3], CellValue(2.5));
        EXPECT_EQ(row[0][4], CellValue(sanitize::Blob{{0x00, 0xff}}));
    }
}

TEST(ProfilesRule, TableWithoutSettingsColumnPassesWhenEmpty) {
    SanitizerCase run;
    run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT);");
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "ProfilesTable"), 1u);
}

struct MalformedCase {
    const char* name;
    CellValue settings;
    const char* kind;
};

// A good profile first, then the malformed one: the run ends and leaves no copy.
void expect_each_ends_the_run(const std::vector<MalformedCase>& cases) {
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SanitizerCase run;
        run.exec(PROFILES_TABLE);
        run.exec("INSERT INTO profiles VALUES (1, 'good', ?)",
                 {std::string(R"({"settings": [{"values": {"custom_tracker": "t.corp.io:1"}}]})")});
        run.exec("INSERT INTO profiles VALUES (2, 'bad', ?)", {c.settings});
        run.run();
        EXPECT_TRUE(failed_with(run, c.kind));
        EXPECT_EQ(trace_count(run.log(), "ProfilesTable"), 1u);
    }
}

TEST(ProfilesRule, SettingsCellThatIsNotAnObjectEndsTheRun) {
    expect_each_ends_the_run({
        {"null cell", std::monostate{}, "TypeError"},
        {"integer cell", std::int64_t{5}, "TypeError"},
        {"real cell", 0.5, "TypeError"},
        {"not JSON", std::string("{settings: []}"), "JsonDecodeError"},
        {"empty text", std::string(""), "JsonDecodeError"},
        {"top level array", std::string("[]"), "TypeError"},
        {"no settings member", std::string(R"({"values": {}})"), "KeyError"},
    });
}

TEST(ProfilesRule, SettingsOfWrongShapeEndTheRun) {
    expect_each_ends_the_run({
        {"settings a number", std::string(R"({"settings": 5})"), "TypeError"},
        {"settings a filled text", std::string(R"({"settings": "x"})"), "TypeError"},
        {"settings null", std::string(R"({"settings": null})"), "TypeError"},
        {"settings a filled object", std::string(R"({"settings": {"values": {}}})"), "TypeError"},
        {"item not an object", std::string(R"({"settings": [5]})"), "TypeError"},
        {"item without values", std::string(R"({"settings": [{"name": "folder"}]})"), "KeyError"},
        {"values an array", std::string(R"({"settings": [{"values": []}]})"), "TypeError"},
    });
}

TEST(ProfilesRule, ParameterThatIsNeitherEmptyNorTextEndsTheRun) {
    expect_each_ends_the_run({
        {"a number", std::string(R"({"settings": [{"values": {"custom_tracker": 5}}]})"), "TypeError"},
        {"true", std::string(R"({"settings": [{"values": {"server_origin": true}}]})"), "TypeError"},
        {"an array", std::string(R"({"settings": [{"values": {"folder_defaults.known_hosts": ["a:1"]}}]})"),
         "TypeError"},
        {"an object", std::string(R"({"settings": [{"values": {"custom_tracker": {"a": 1}}}]})"), "TypeError"},
    });
}

TEST(ProfilesRule, MissingColumnsEndTheRun) {
    struct Case {
        const char* name;
        const char* schema;
        const char* row;
    };
    const Case cases[] = {
        {"no settings column", "CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT);",
         "INSERT INTO profiles VALUES (1, 'p');"},
        {"no id column", "CREATE TABLE profiles (name TEXT, settings TEXT);",
         R"(INSERT INTO profiles VALUES ('p', '{"settings": [{"values": {"custom_tracker": "t:1"}}]}');)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SanitizerCase run;
        run.exec(c.schema);
        run.exec(c.row);
        run.run();
        EXPECT_TRUE(failed_with(run, "MissingColumnError"));
    }
}

// The settings are read where they lie in the file, not first into SQLite's row, wherever
// the table allows it; every table reads them the same, and a copy holds none of their
// addresses.
TEST(ProfilesRule, SettingsAreReadTheSameWhereverTheyLie) {
    struct Case {
        const char* name;
        const char* schema;
        bool as_blob;
    };
    const Case cases[] = {
        {"a rowid table", PROFILES_TABLE, false},
        {"JSON in a blob", PROFILES_TABLE, true},
        {"a table without rowid",
         "CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT) WITHOUT ROWID;", false},
        {"a UTF-16 database",
         "PRAGMA encoding = 'UTF-16le'; CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);",
         false},
        {"an id that is not the rowid", "CREATE TABLE profiles (id INTEGER UNIQUE, name TEXT, settings TEXT);", false},
        {"a virtual column beside",
         "CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT,"
         " size INTEGER GENERATED ALWAYS AS (length(settings)) VIRTUAL);",
         false},
    };
    // The second list fills many pages of the file.
    std::string long_list = "first.corp.io:1";
    for (int i = 0; i < 20000; ++i) {
        long_list += ";host-" + std::to_string(i) + ".corp.io";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SanitizerCase run;
        run.exec(c.schema);
        const std::vector<std::string> lists = {"t.corp.io:3000;other.corp.io", long_list};
        for (std::size_t i = 0; i < lists.size(); ++i) {
            const std::string settings = one_item(R"({"folder_defaults.known_hosts": ")" + lists[i] + R"("})");
            CellValue cell = settings;
            if (c.as_blob) {
                cell = sanitize::Blob{std::vector<unsigned char>(settings.begin(), settings.end())};
            }
            run.exec("INSERT INTO profiles (id, name, settings) VALUES (?, 'p', ?)",
                     {static_cast<std::int64_t>(i + 1), cell});
        }
        run.run();
        ASSERT_TRUE(succeeded(run));
        const std::string hosts = text_member(
            member(member(json_of(run.copy().scalar("SELECT CAST(settings AS TEXT) FROM profiles WHERE id = 1")),
                          "settings")
                       .as_array()[0],
                   "values"),
            "folder_defaults.known_hosts");
        EXPECT_TRUE(has_shape(hosts, "{L}:{P};{L}")) << hosts;
        const std::string bytes = read_file(run.copy_path());
        std::string wide;  // as a UTF-16 database holds it
        for (const char letter : std::string("corp.io")) {
            wide += letter;
            wide += '\0';
        }
        for (const std::string& original : {std::string("corp.io"), wide}) {
            EXPECT_EQ(bytes.find(original), std::string::npos) << original;
        }
    }
}

// A cell that is not UTF-8 ends the run with one line that names the column and the row, as
// any cell read through SQLite's row does.
TEST(ProfilesRule, SettingsThatAreNotUtf8EndTheRunNamingTheRow) {
    SanitizerCase run;
    run.exec(PROFILES_TABLE);
    run.exec("INSERT INTO profiles VALUES (1, 'good', ?)",
             {std::string(R"({"settings": [{"values": {"custom_tracker": "t.corp.io:1"}}]})")});
    run.exec("INSERT INTO profiles VALUES (2, 'bad', CAST(x'7b22ff227d' AS TEXT))");
    run.run();
    ASSERT_TRUE(failed_with(run, "DatabaseError"));
    const std::string& err = run.result().err;
    EXPECT_NE(err.find("could not decode to UTF-8 column 'settings'"), std::string::npos) << err;
    EXPECT_NE(err.find("row 2"), std::string::npos) << err;
    EXPECT_NE(err.find("profiles"), std::string::npos) << err;
}

}  // namespace
