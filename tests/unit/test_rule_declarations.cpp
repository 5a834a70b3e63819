// Each rule's declaration against what the rule does. On the sample database (which takes
// every branch of every rule), every cell a rule changes lies in a column it declares, every
// JSON member it changes lies under a member it declares, and every member it declares is in
// the copy.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "packages/database/registry.hpp"
#include "sanitize_databases.hpp"
#include "support/json.hpp"
#include "support/json_pointer.hpp"
#include "support/test_helpers.hpp"

namespace sanitize {
namespace {

using testing_support::Sqlite;
using testing_support::TempDir;
using Path = std::vector<std::string>;

TEST(RuleDeclarations, AreWellFormed) {
    const std::vector<RuleDeclaration>& registry = TablesFactory::factories();
    EXPECT_EQ(registry.size(), 47u);
    std::set<std::string_view> tables;
    std::set<std::string_view> kinds;
    std::size_t changing = 0;
    for (const RuleDeclaration& rule : registry) {
        EXPECT_TRUE(tables.insert(rule.table).second) << rule.table;
        EXPECT_TRUE(kinds.insert(rule.kind).second) << rule.kind;
        EXPECT_EQ(TablesFactory::find(rule.table), &rule);
        changing += !rule.columns.empty();
        for (const MemberWrite& member : rule.members) {
            EXPECT_NE(std::find(rule.columns.begin(), rule.columns.end(), member.column), rule.columns.end())
                << rule.table << ": " << member.column;
            EXPECT_FALSE(json_pointer::parse(member.pointer).empty()) << rule.table << ": " << member.pointer;
        }
    }
    EXPECT_EQ(changing, 11u);
}

// Where two JSON values differ: a member or element that one has and the other has not, or
// a value other than an object or array that is not the same.
void differences(const json::Value* before, const json::Value* after, Path& path, std::vector<Path>& found) {
    if (before != nullptr && after != nullptr && before->is_object() && after->is_object()) {
        std::set<std::string> keys;
        for (const auto& [key, value] : before->as_object()) {
            keys.insert(key);
        }
        for (const auto& [key, value] : after->as_object()) {
            keys.insert(key);
        }
        for (const std::string& key : keys) {
            path.push_back(key);
            differences(before->as_object().find(key), after->as_object().find(key), path, found);
            path.pop_back();
        }
        return;
    }
    if (before != nullptr && after != nullptr && before->is_array() && after->is_array()) {
        const json::Array& a = before->as_array();
        const json::Array& b = after->as_array();
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            path.push_back(std::to_string(i));
            differences(i < a.size() ? &a[i] : nullptr, i < b.size() ? &b[i] : nullptr, path, found);
            path.pop_back();
        }
        return;
    }
    if (before == nullptr || after == nullptr || json::dump(*before) != json::dump(*after)) {
        found.push_back(path);
    }
}

// Whether a pattern names at least one value of the document.
bool names_a_value(const json::Value& value, const Path& pattern, std::size_t from = 0) {
    if (from == pattern.size()) {
        return true;
    }
    if (pattern[from] == "*") {
        if (!value.is_array()) {
            return false;
        }
        for (const json::Value& element : value.as_array()) {
            if (names_a_value(element, pattern, from + 1)) {
                return true;
            }
        }
        return false;
    }
    const json::Value* member = value.is_object() ? value.as_object().find(pattern[from]) : nullptr;
    return member != nullptr && names_a_value(*member, pattern, from + 1);
}

std::optional<json::Value> json_of(const CellValue& cell) {
    const auto* text = std::get_if<std::string>(&cell);
    if (text == nullptr) {
        return std::nullopt;
    }
    try {
        return json::parse(*text);
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

TEST(RuleDeclarations, SayWhatTheRulesWriteInTheSample) {
    TempDir temp;
    std::filesystem::create_directories(temp / "source");
    {
        Sqlite db(temp / "source" / "data.db");
        db.exec(testing_support::read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
    }
    TransfersInfo info;
    AuditOptions no_audit;
    no_audit.enabled = false;
    const std::filesystem::path copy =
        sanitize_database(temp / "source" / "data.db", temp / "data.sanitized0.db", info, no_audit);
    Sqlite source(temp / "source" / "data.db");
    Sqlite sanitized(copy);

    for (const RuleDeclaration& rule : TablesFactory::factories()) {
        if (rule.columns.empty()) {
            continue;
        }
        SCOPED_TRACE(std::string(rule.table));
        const std::string select = "SELECT * FROM \"" + std::string(rule.table) + "\" ORDER BY rowid";
        const auto before = source.query(select);
        const auto after = sanitized.query(select);
        const auto names = source.query("SELECT name FROM pragma_table_info('" + std::string(rule.table) + "')");
        ASSERT_EQ(before.size(), after.size());
        ASSERT_FALSE(before.empty()) << "the sample has no rows for this rule";
        std::set<std::string_view> seen;
        for (std::size_t row = 0; row < before.size(); ++row) {
            for (std::size_t c = 0; c < names.size(); ++c) {
                const std::string column = std::get<std::string>(names[c][0]);
                const bool declared = std::find(rule.columns.begin(), rule.columns.end(), column) != rule.columns.end();
                if (!declared) {
                    EXPECT_TRUE(cells_equal(before[row][c], after[row][c])) << "undeclared column " << column;
                    continue;
                }
                const auto old_json = json_of(before[row][c]);
                const auto new_json = json_of(after[row][c]);
                std::vector<const MemberWrite*> members;
                for (const MemberWrite& member : rule.members) {
                    if (member.column == column) {
                        members.push_back(&member);
                    }
                }
                if (members.empty() || !old_json || !new_json) {
                    continue;  // a column written whole
                }
                for (const MemberWrite* member : members) {
                    if (names_a_value(*new_json, json_pointer::parse(member->pointer))) {
                        seen.insert(member->pointer);
                    }
                }
                Path path;
                std::vector<Path> changed;
                differences(&*old_json, &*new_json, path, changed);
                for (const Path& where : changed) {
                    const bool covered = std::any_of(members.begin(), members.end(), [&](const MemberWrite* member) {
                        return json_pointer::covers(json_pointer::parse(member->pointer), where);
                    });
                    EXPECT_TRUE(covered) << "row " << row + 1 << ": an undeclared member "
                                         << json_pointer::format(where) << " of " << column;
                }
            }
        }
        for (const MemberWrite& member : rule.members) {
            EXPECT_TRUE(seen.count(member.pointer) > 0) << "no copy row has the declared member " << member.pointer;
        }
    }
}

}  // namespace
}  // namespace sanitize
