// The run's report as a document: its times, the outcome each database gets when the run
// ends, the transfers info of each folder, names that are no UTF-8, and the names its schema
// allows.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "packages/audit/findings.hpp"
#include "packages/audit/forms/encoded_forms.hpp"
#include "packages/report/run_report.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/test_helpers.hpp"

namespace sanitize::report {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(ReportDocument, TimesAreUtcInRfc3339WithMilliseconds) {
    const struct {
        std::int64_t millis;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400000 + 86399999, "2000-02-29T23:59:59.999Z"},
        {1709647629042, "2024-03-05T14:07:09.042Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_time(system_clock::time_point(milliseconds(c.millis))), c.text) << c.millis;
    }
}

const json::Value& at(const json::Value& value, std::string_view key) {
    return value.as_object().at(key);
}

// The database in progress when the run ends takes the end's error: refused where --strict
// gave reasons, else failed. The databases done before keep their outcome.
TEST(ReportDocument, TheDatabaseInProgressTakesTheErrorThatEndedTheRun) {
    const struct {
        int status;
        bool refused;
        const char* outcome;
    } cases[] = {{1, false, "failed"}, {3, true, "refused"}};
    for (const auto& c : cases) {
        RunReport report(RunOptions{"src", std::nullopt, c.refused, false, false, true, {}, 4, "-"});
        report.database_done(report.begin_database("data.db"), "out/data.sanitized0.db");
        report.folder_done("out/transfers_info.json");
        report.database_done(report.begin_database("site/data.db"), "out/site/data.sanitized0.db");
        DatabaseRecord& last = report.begin_database("site/history.db");
        last.add_seconds("copy", 0.25);
        last.add_seconds("copy", 0.5);
        if (c.refused) {
            last.refusal = Refusal{2, {}, {}};
        }
        const ErrorLine error{c.refused ? "AuditError" : "DatabaseError", "the line on standard error"};
        report.end(c.status, error);

        const json::Value document = report.to_json();
        EXPECT_EQ(json::dump(at(at(document, "run"), "error")),
                  "{\"kind\": \"" + error.kind + "\", \"message\": \"the line on standard error\"}");
        EXPECT_EQ(at(at(document, "run"), "exit_status").integer_digits(), std::to_string(c.status));
        EXPECT_EQ(json::dump(at(at(at(document, "run"), "options"), "inflate_limit")), "4");
        const json::Array& databases = at(document, "databases").as_array();
        ASSERT_EQ(databases.size(), 3U);
        EXPECT_EQ(at(databases[0], "outcome").as_string(), "sanitized");
        EXPECT_EQ(at(databases[0], "transfers_info").as_string(), "out/transfers_info.json");
        EXPECT_TRUE(at(databases[0], "error").is_null());
        // The second folder's file was never written.
        EXPECT_EQ(at(databases[1], "outcome").as_string(), "sanitized");
        EXPECT_TRUE(at(databases[1], "transfers_info").is_null());
        EXPECT_EQ(at(databases[2], "outcome").as_string(), c.outcome);
        EXPECT_TRUE(at(databases[2], "copy").is_null());
        EXPECT_EQ(json::dump(at(databases[2], "error")), json::dump(at(at(document, "run"), "error")));
        EXPECT_EQ(json::dump(at(databases[2], "seconds")), "{\"copy\": 0.75}");
        EXPECT_EQ(at(databases[2], "refusal").is_null(), !c.refused);
    }
}

// A path on Linux may hold any bytes; the document stays JSON, each stray byte U+FFFD.
TEST(ReportDocument, NamesThatAreNoUtf8BecomeValidText) {
    RunReport report(RunOptions{"src\xff", std::nullopt, false, false, false, false, {}, std::nullopt, "-"});
    report.begin_database("caf\xc3\xa9\xc3/data.db");
    report.end(0, std::nullopt);
    const json::Value reread = json::parse(json::dump(report.to_json()));
    EXPECT_EQ(at(at(at(reread, "run"), "options"), "path").as_string(), "src\xEF\xBF\xBD");
    EXPECT_EQ(at(at(reread, "databases").as_array()[0], "source").as_string(), "caf\xc3\xa9\xEF\xBF\xBD/data.db");
}

TEST(ReportDocument, ADestinationIsCheckedWithoutLeavingAFile) {
    testing_support::TempDir temp;
    EXPECT_NO_THROW(check_destination("-"));
    EXPECT_NO_THROW(check_destination((temp / "report.json").string()));
    for (const std::string& bad : {std::string(), temp.path().string(), (temp / "missing" / "report.json").string()}) {
        EXPECT_THROW(check_destination(bad), FileSystemError) << bad;
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// The run creates its output folder: a report inside it may name a folder that is not there
// yet. Anywhere else a missing folder stays an error.
TEST(ReportDocument, AReportInsideTheOutputFolderNeedsNoFolderYet) {
    testing_support::TempDir temp;
    const std::filesystem::path out = temp / "out";
    const struct {
        std::string destination;
        bool inside;
    } cases[] = {
        {(out / "report.json").string(), true},
        {(out / "a" / "b" / "report.json").string(), true},
        {(temp / "out" / "." / "report.json").string(), true},
        {(temp / "out2" / "report.json").string(), false},
        {(out / ".." / "missing" / "report.json").string(), false},
        {(temp / "report.json").string(), false},
        {"-", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inside_output_folder(c.destination, out), c.inside) << c.destination;
        EXPECT_EQ(inside_output_folder(c.destination, std::filesystem::path(out) += "/"), c.inside) << c.destination;
    }
    EXPECT_NO_THROW(check_destination((out / "report.json").string(), out));
    EXPECT_THROW(check_destination((temp / "out2" / "report.json").string(), out), FileSystemError);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace sanitize::report

namespace {

// The names the report's schema allows for the kinds of finding and the forms are exactly
// the names the tool's tables give them, in their order: a kind or a form added without its
// schema entry (or left in the schema when it goes) fails here.
TEST(ReportSchema, ListsEveryKindOfFindingAndEveryFormTheToolNames) {
    std::ifstream in(PROJECT_SOURCE_DIR "/doc/report.schema.json", std::ios::binary);
    ASSERT_TRUE(in) << "doc/report.schema.json";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const sanitize::json::Value schema = sanitize::json::parse(text);
    const auto names_of = [&](std::string_view definition) {
        std::vector<std::string> names;
        const sanitize::json::Value* definitions = schema.as_object().find("$defs");
        EXPECT_NE(definitions, nullptr);
        if (definitions == nullptr) {
            return names;
        }
        const sanitize::json::Value* entry = definitions->as_object().find(definition);
        EXPECT_NE(entry, nullptr) << definition;
        if (entry == nullptr) {
            return names;
        }
        for (const sanitize::json::Value& name : entry->as_object().find("enum")->as_array()) {
            names.push_back(name.as_string());
        }
        return names;
    };
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i <= static_cast<std::size_t>(sanitize::audit::Finding::Unsearched); ++i) {
        kinds.emplace_back(sanitize::audit::finding_words(static_cast<sanitize::audit::Finding>(i)).name);
    }
    std::vector<std::string> forms;
    for (std::size_t i = 0; i < sanitize::encoded::FORM_COUNT; ++i) {
        forms.emplace_back(sanitize::encoded::form_name(static_cast<sanitize::encoded::Form>(i)));
    }
    EXPECT_EQ(names_of("kind"), kinds);
    EXPECT_EQ(names_of("form"), forms);
}

}  // namespace
