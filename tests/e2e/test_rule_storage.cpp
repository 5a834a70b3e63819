// Storage configurations: credentials, names, regions and endpoints of cloud storage become
// fakes; every other filled parameter stays and is reported without its value.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/encoding.hpp"
#include "support/rules_harness.hpp"

namespace {

using namespace testing_support;
namespace json = sanitize::json;
using sanitize::CellValue;

// Runs the sanitizer on a storage_configs table and checks how the JSON in its config column is
// rewritten. A SanitizerCase is filled through exec(), started with run(), and then judged by the
// rows from copy() and the warnings in log(), so the fixture has to be complete before run().
// FULL_CONFIG feeds the test over all types, where expect_fakes() checks the members whose fakes
// do not depend on the type. The other tests cover empty and unhandled members, JSON style,
// configs that end the run and missing columns.
constexpr const char* STORAGE_TABLE =
    "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, type TEXT, config, created_at INTEGER);";

// Every replaced member, each filled with a value that must not survive.
constexpr const char* FULL_CONFIG =
    R"({"authType": "key", "accessID": "AKIAORIGINALACCESS01", "accessSecret": "OrigSecret/abc+def=",)"
    R"( "bucket": "corp-archive", "endpoint": "storage.corp.io:9000", "project": "corp-prod-123",)"
    R"( "account": "corpstorage", "container": "backups", "key": "T3JpZ2luYWxLZXk=",)"
    R"( "sasToken": "?sv=2020-08-04&sig=OriginalSig", "region": "eu-central-1"})";

// regex_match must cover the whole text, so the patterns need no anchors, and a fake with anything
// before or after it fails.
bool matches(const std::string& text, const char* pattern) {
    return std::regex_match(text, std::regex(pattern));
}

::testing::AssertionResult is_storage_key(const std::string& text) {
    // 64 bytes are 21 groups of three plus one byte, which gives 22 groups of four characters, 88
    // in all, the last one padded with two equals signs. The size is tested first because
    // substr(86) throws on a shorter text.
    if (text.size() != 88 || text.substr(86) != "==") {
        return ::testing::AssertionFailure() << "\"" << text << "\" is not 88 characters ending in ==";
    }
    // The length alone does not prove valid base64. A decoding exception falls through to the
    // failure below, so a bad key is reported as a failed check with its text instead of an
    // escaped exception.
    try {
        if (sanitize::base64_decode(text).size() == 64) return ::testing::AssertionSuccess();
    } catch (const std::exception&) {
    }
    return ::testing::AssertionFailure() << "\"" << text << "\" is not base64 of 64 bytes";
}

// The replaced members of FULL_CONFIG after the run; the endpoint is checked by the caller.
void expect_fakes(const json::Value& config) {
    // authType keeps its value from FULL_CONFIG, although the members around it are replaced.
    EXPECT_EQ(text_member(config, "authType"), "key");
    EXPECT_TRUE(matches(text_member(config, "accessID"), "[A-Z0-9]{20}")) << text_member(config, "accessID");
    EXPECT_TRUE(matches(text_member(config, "accessSecret"), "[A-Za-z0-9/+=]{40}"))
        << text_member(config, "accessSecret");
    // These four names are fixed texts, the same in every row, so they are compared exactly and
    // not by pattern.
    EXPECT_EQ(text_member(config, "bucket"), "fakebucket");
    EXPECT_EQ(text_member(config, "project"), "fakeproject");
    EXPECT_EQ(text_member(config, "account"), "fakeaccount");
    EXPECT_EQ(text_member(config, "container"), "fakecontainer");
    EXPECT_TRUE(is_storage_key(text_member(config, "key")));
    // The version, the dates and the protocol list are fixed; just the nine letters of sp and the
    // 43 letters of sig may vary. The %3D is a URL-encoded equals sign.
    EXPECT_TRUE(matches(text_member(config, "sasToken"),
                        R"(\?sv=2021-06-08&ss=b&srt=c&sp=[a-z]{9}&se=2030-09-29T19:53:29Z&st=2022-09-29T11:53:29Z)"
                        R"(&spr=https,http&sig=[A-Za-z]{43}%3D)"))
        << text_member(config, "sasToken");
    // The pattern also shows that the region was replaced: the original eu-central-1 cannot match,
    // since its middle part has seven letters and not four.
    EXPECT_TRUE(matches(text_member(config, "region"), "[a-z]{2}-[a-z]{4}-[0-9]")) << text_member(config, "region");
}

TEST(StorageRule, EmptyTableLogsTraceOnly) {
    SanitizerCase run;
    run.exec(STORAGE_TABLE);
    run.run();
    ASSERT_TRUE(succeeded(run));
    // The table's trace entry is expected even with no rows, and exactly once.
    EXPECT_EQ(trace_count(run.log(), "StorageConfigsTable"), 1u);
    EXPECT_TRUE(table_warnings(run.log()).empty());
}

// The endpoint depends on the type, compared exactly; all other members are the same fakes
// for every type, in their places, and nothing is reported.
TEST(StorageRule, EveryTypeGetsFakesAndItsEndpoint) {
    // One of the two endpoint fields is set in each case. The check at the end of the loop picks
    // by endpoint_shape, so a case with both null would compare against a null pointer.
    struct Case {
        const char* type;
        const char* endpoint_shape;  // nullptr: the endpoint stays
        const char* endpoint_text;
    };
    // s3c gets a generated endpoint, azure and af get a fixed host, and the rest keep
    // storage.corp.io:9000. S3C and Azure differ from handled types just in case and must fall
    // among the rest; an unknown type is no error.
    const Case cases[] = {
        {"s3c", "{L}:{P}", nullptr},
        {"azure", nullptr, "blob.core.windows.net"},
        {"af", nullptr, "file.core.windows.net"},
        {"s3", nullptr, "storage.corp.io:9000"},
        {"gs", nullptr, "storage.corp.io:9000"},
        {"S3C", nullptr, "storage.corp.io:9000"},
        {"Azure", nullptr, "storage.corp.io:9000"},
        {"unknown", nullptr, "storage.corp.io:9000"},
    };
    SanitizerCase run;
    run.exec(STORAGE_TABLE);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The id is the case index plus one, which the query after the run uses to find the row
        // again. Binding the config keeps its quotes out of the SQL text.
        run.exec("INSERT INTO storage_configs VALUES (?, ?, ?, ?, 1700000000)",
                 {static_cast<std::int64_t>(i + 1), std::string("store ") + cases[i].type, std::string(cases[i].type),
                  std::string(FULL_CONFIG)});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    // No warning may appear even for members left as they were: authType in every row, and the
    // endpoint of types such as s3, count as handled.
    EXPECT_TRUE(table_warnings(run.log()).empty()) << run.log();
    std::vector<std::string> secrets;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string("type ") + cases[i].type);
        auto row = run.copy().query(
            "SELECT name, type, config, typeof(config), created_at FROM storage_configs "
            "WHERE id = ?",
            {static_cast<std::int64_t>(i + 1)});
        // Has to be an ASSERT, because the lines below index row[0].
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], CellValue(std::string("store ") + cases[i].type));
        EXPECT_EQ(row[0][1], CellValue(std::string(cases[i].type)));
        EXPECT_EQ(text_of(row[0][3]), "text");
        EXPECT_EQ(row[0][4], CellValue(std::int64_t{1700000000}));
        const auto config = json_of(row[0][2]);
        // The key lists are compared in order, so a fake that was removed and appended at the end
        // would fail here although its value is right.
        EXPECT_EQ(keys_of(config), keys_of(json::parse(FULL_CONFIG))) << "members moved, came or went";
        expect_fakes(config);
        if (cases[i].endpoint_shape != nullptr) {
            EXPECT_TRUE(has_shape(text_member(config, "endpoint"), cases[i].endpoint_shape));
        } else {
            EXPECT_EQ(text_member(config, "endpoint"), cases[i].endpoint_text);
        }
        secrets.push_back(text_member(config, "key"));
    }
    // All eight rows started with the same key, so a fake derived from the old value or drawn once
    // per run would repeat. Comparing each with the first is enough to catch that.
    for (std::size_t i = 1; i < secrets.size(); ++i) {
        EXPECT_NE(secrets[i], secrets[0]) << "512-bit storage keys repeat: they are not drawn per member";
    }
}

// Empty values stay whatever their key and are not reported; filled members that no case
// handles are reported by key, in member order, with the value hidden.
TEST(StorageRule, EmptyValuesStayAndUnhandledMembersAreReportedWithoutValue) {
    SanitizerCase run;
    run.exec(STORAGE_TABLE);
    // Null, false, 0, 0.0, empty text, empty list and empty object all count as empty. The type is
    // s3c, which would replace a filled endpoint, yet the empty one must stay.
    run.exec(
        R"(INSERT INTO storage_configs VALUES (1, 'blank', 's3c', '{"accessID": null, "accessSecret": false,)"
        R"( "bucket": 0, "endpoint": "", "region": [], "key": {}, "project": 0.0, "share": null, "other": ""}', 0))");
    // The texts "0" and " " are filled, since only a text of no characters is empty. The handled
    // accessID and key come last with a number and an object as values, so they test replacement
    // of values that are not text.
    run.exec(R"(INSERT INTO storage_configs VALUES (2, 'mixed', 's3', '{"accessid": "LeakedLowercaseId",)"
             R"( "Bucket": "LeakedBucketName", "share": "projects", "pathStyle": true, "port": 9000,)"
             R"( "zero": "0", "blank": " ", "nested": {"accessID": "NestedSecretValue"},)"
             R"( "list": ["ListSecretValue"], "accessID": 12345, "key": {"k": "ObjectSecretValue"}}', 0))");
    run.run();
    ASSERT_TRUE(succeeded(run));

    // The input is already in the output style, 0.0 included, so the whole text can be compared
    // and any touched member shows.
    EXPECT_EQ(text_of(run.copy().scalar("SELECT config FROM storage_configs WHERE id = 1")),
              R"({"accessID": null, "accessSecret": false, "bucket": 0, "endpoint": "", "region": [], "key": {},)"
              R"( "project": 0.0, "share": null, "other": ""})");

    const auto config = json_of(run.copy().scalar("SELECT config FROM storage_configs WHERE id = 2"));
    EXPECT_EQ(keys_of(config), (std::vector<std::string>{"accessid", "Bucket", "share", "pathStyle", "port", "zero",
                                                         "blank", "nested", "list", "accessID", "key"}));
    EXPECT_EQ(text_member(config, "accessid"), "LeakedLowercaseId") << "keys are compared with their case";
    EXPECT_EQ(text_member(config, "Bucket"), "LeakedBucketName");
    // The inner accessID has a handled key but sits one level down, so it keeps its value; the
    // warning names just the outer key nested.
    EXPECT_EQ(json::dump(member(config, "nested")), R"({"accessID": "NestedSecretValue"})")
        << "nested members are never looked at";
    EXPECT_TRUE(matches(text_member(config, "accessID"), "[A-Z0-9]{20}")) << "a filled number becomes text";
    EXPECT_TRUE(is_storage_key(text_member(config, "key"))) << "a filled object becomes text";

    // Row 2 has eleven members; accessID and key are replaced, which leaves these nine in member
    // order. Row 1 adds none, so no line starts with [blank].
    const std::vector<std::string> expected_warnings = {
        "[mixed] config parameter accessid=*** was not changed",
        "[mixed] config parameter Bucket=*** was not changed",
        "[mixed] config parameter share=*** was not changed",
        "[mixed] config parameter pathStyle=*** was not changed",
        "[mixed] config parameter port=*** was not changed",
        "[mixed] config parameter zero=*** was not changed",
        "[mixed] config parameter blank=*** was not changed",
        "[mixed] config parameter nested=*** was not changed",
        "[mixed] config parameter list=*** was not changed",
    };
    EXPECT_EQ(table_warnings(run.log()), expected_warnings);
    // Both outputs are searched, and the values of replaced members count too: ObjectSecretValue
    // belonged to key, which gets no warning at all.
    for (const char* secret : {"LeakedLowercaseId", "LeakedBucketName", "projects", "NestedSecretValue",
                               "ListSecretValue", "ObjectSecretValue"}) {
        EXPECT_EQ(run.log().find(secret), std::string::npos) << secret << " appears in output.log";
        EXPECT_EQ(run.result().err.find(secret), std::string::npos) << secret << " appears on stderr";
    }
}

// Every row is written back in the tool's JSON style, also a blob in UTF-16 or UTF-32.
TEST(StorageRule, ConfigsAreRewrittenAsTextInJsonStyle) {
    struct Case {
        CellValue config;
        const char* expected;
    };
    // In the first case 2.50 becomes 2.5, 1E2 becomes the float 100.0, and the escaped slash loses
    // its backslash. Characters outside ASCII are written as escapes, and U+1F600 needs the
    // surrogate pair d83d, de00. The null y is empty, so it is missing from the warnings expected
    // at the end, unlike a, c and x.
    const Case cases[] = {
        {std::string(R"({"authType":"iam","a":[1,2.50,{"b":"\u00fc\/"}],  "c" : 1E2})"),
         R"({"authType": "iam", "a": [1, 2.5, {"b": "\u00fc/"}], "c": 100.0})"},
        {std::string("{}"), "{}"},
        {utf16le_blob(R"({"authType": "sas", "x": "é😀"})"), R"({"authType": "sas", "x": "\u00e9\ud83d\ude00"})"},
        {utf32be_blob(R"({"authType": "key", "y": null})"), R"({"authType": "key", "y": null})"},
    };
    SanitizerCase run;
    run.exec(STORAGE_TABLE);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        run.exec("INSERT INTO storage_configs VALUES (?, 'n', 'gs', ?, NULL)",
                 {static_cast<std::int64_t>(i + 1), cases[i].config});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("config " + std::to_string(i + 1));
        // Comparing CellValues checks the storage class along with the content, so a config that
        // went in as a blob must come back as text.
        EXPECT_EQ(run.copy().scalar("SELECT config FROM storage_configs WHERE id = " + std::to_string(i + 1)),
                  CellValue(std::string(cases[i].expected)));
    }
    // "x" and "y" are unhandled: reported, the others are not.
    EXPECT_EQ(table_warnings(run.log()), (std::vector<std::string>{"[n] config parameter a=*** was not changed",
                                                                   "[n] config parameter c=*** was not changed",
                                                                   "[n] config parameter x=*** was not changed"}));
}

TEST(StorageRule, MalformedConfigsEndTheRun) {
    struct Case {
        CellValue config;
        const char* kind;
    };
    // The config column has no declared type, so SQLite stores the integer 3 as an integer. Null
    // and numbers fail before any parsing, and empty text is a JSON error, not an empty config.
    // The last two are valid JSON but not objects, hence TypeError.
    const Case cases[] = {
        {std::monostate{}, "TypeError"},
        {std::int64_t{3}, "TypeError"},
        {std::string("{accessID: 1}"), "JsonDecodeError"},
        {std::string(""), "JsonDecodeError"},
        {std::string(R"(["accessID"])"), "TypeError"},
        {std::string(R"("text")"), "TypeError"},
    };
    for (const Case& c : cases) {
        // std::get would throw on a null or an integer, so those cases are labelled by storage
        // class.
        SCOPED_TRACE(is_text(c.config) ? std::get<std::string>(c.config) : storage_class(c.config));
        // Each config needs its own run, because the first bad one ends it. The good row with id 1
        // shows that one valid row does not save the run.
        SanitizerCase run;
        run.exec(STORAGE_TABLE);
        run.exec(R"(INSERT INTO storage_configs VALUES (1, 'good', 's3', '{"bucket": "b"}', 0))");
        run.exec("INSERT INTO storage_configs VALUES (2, 'bad', 's3', ?, 0)", {c.config});
        run.run();
        EXPECT_TRUE(failed_with(run, c.kind));
    }
}

TEST(StorageRule, MissingColumnsEndTheRun) {
    struct Case {
        const char* why;
        const char* fixture;
    };
    // The type is required even when the config is {} and has no endpoint to choose. The name is
    // missed only because share is filled and unhandled, so a warning has to be built from it.
    const Case cases[] = {
        {"no config",
         "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, type TEXT);"
         "INSERT INTO storage_configs VALUES (1, 'n', 's3');"},
        {"no type",
         "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, config TEXT);"
         "INSERT INTO storage_configs VALUES (1, 'n', '{}');"},
        {"no name and a member to report",
         "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, type TEXT, config TEXT);"
         "INSERT INTO storage_configs VALUES (1, 's3', '{\"share\": \"x\"}');"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SanitizerCase run;
        run.exec(c.fixture);
        run.run();
        EXPECT_TRUE(failed_with(run, "MissingColumnError"));
    }
}

// Without id the row's warnings still come first; without name nothing needs the name.
TEST(StorageRule, WarningsPrecedeTheWriteAndNameIsReadOnlyToReport) {
    SanitizerCase no_id;
    no_id.exec(
        "CREATE TABLE storage_configs (name TEXT, type TEXT, config TEXT);"
        "INSERT INTO storage_configs VALUES ('noid', 's3', '{\"share\": \"x\"}');");
    no_id.run();
    EXPECT_TRUE(failed_with(no_id, "MissingColumnError"));
    // The warning is in the log although the run failed, so it was issued before the missing id
    // was noticed.
    EXPECT_EQ(table_warnings(no_id.log()),
              std::vector<std::string>{"[noid] config parameter share=*** was not changed"});

    // Both members are handled, so there is no warning to build and the missing name does no harm,
    // in contrast to the last case of MissingColumnsEndTheRun.
    SanitizerCase no_name;
    no_name.exec(
        "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, type TEXT, config TEXT);"
        "INSERT INTO storage_configs VALUES (1, 'azure', '{\"authType\": \"sas\", \"endpoint\": \"x\"}');");
    no_name.run();
    ASSERT_TRUE(succeeded(no_name));
    EXPECT_EQ(no_name.copy().text("SELECT config FROM storage_configs"),
              R"({"authType": "sas", "endpoint": "blob.core.windows.net"})");
}

}  // namespace
