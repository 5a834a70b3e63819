// Odd data a new user's hand-made databases hold, which must neither stop a run nor spoil its
// log: a JSON string cut inside a UTF-16 pair, a folder name that is not UTF-8, a name stored
// as a number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"
#include "support/utf8.hpp"

namespace testing_support {
namespace {

using sanitize::CellValue;

TEST(OddData, ALoneSurrogateEscapeInTheSettingsSurvivesAsItWas) {
    SanitizerCase run;
    run.exec("CREATE TABLE app_config (id INTEGER PRIMARY KEY, settings);");
    run.exec(R"(INSERT INTO app_config VALUES (1, '{"k":"\ud800x"}'), (2, '{"a":"\uDC00", "\udbff":"\ud83d\ude00"}'))");
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(run.copy().scalar("SELECT settings FROM app_config WHERE id = 1"),
              CellValue(std::string(R"({"k": "\ud800x"})")));
    EXPECT_EQ(run.copy().scalar("SELECT settings FROM app_config WHERE id = 2"),
              CellValue(std::string(R"({"a": "\udc00", "\udbff": "\ud83d\ude00"})")));
    EXPECT_EQ(trace_count(run.log(), "AppConfigTable"), 1U);
}

TEST(OddData, AFolderNameThatIsNotUtf8IsEscapedInTheLog) {
    Workspace space;
    const std::string folder = "site\xFF";
    fs::create_directories(space.source() / folder);
    make_simple_db(space.source() / folder / "data.db", "abc", "Run");
    const RunResult result = space.run();
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string escaped = space.source().string() + "/site\\xff/data.db";
    for (const std::string& text : {space.log(), result.err}) {
        EXPECT_TRUE(sanitize::utf8::is_valid(text)) << text;
        EXPECT_EQ(count_lines_containing(text, "Processing '" + escaped + "'..."), 1U) << text;
    }
    // The copy itself keeps the name as it is.
    EXPECT_TRUE(fs::exists(space.output() / folder / "data.sanitized0.db"));
}

TEST(OddData, AStorageNameStoredAsARealIsLoggedInItsShortestForm) {
    SanitizerCase run;
    run.exec("CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name, type TEXT, config);");
    run.exec(R"(INSERT INTO storage_configs VALUES (1, 1.5, 's3', '{"share": "projects"}'),)"
             R"( (2, 0.1, 's3', '{"share": "x"}'), (3, 100.0, 's3', '{"share": "y"}'))");
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(table_warnings(run.log()),
              (std::vector<std::string>{"[1.5] config parameter share=*** was not changed",
                                        "[0.1] config parameter share=*** was not changed",
                                        "[100] config parameter share=*** was not changed"}));
}

}  // namespace
}  // namespace testing_support
