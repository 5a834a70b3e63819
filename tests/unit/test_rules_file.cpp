// The rules file as the user writes it: what a valid file says, and for each fault the line
// and column it is reported at.
#include <gtest/gtest.h>

#include <string>

#include "packages/user_rules/rules_file.hpp"

namespace sanitize::user_rules {
namespace {

// Goes through one valid text from the outside in: tables, then columns, then the JSON members of
// a column. Order matters, as the checks index tables, columns and members in the order the text
// gives them.
TEST(RulesFile, ReadsTablesColumnsKindsFilesAndMembers) {
    const RulesFile file = parse_rules(R"(version: 1
tables:
  sso_providers:
    files: [history.db]
    client_id: token
    display_name: keep
    config:
      json:
        /ldap/password: text
        /ldap/hosts/*: address
  clients:          # a built-in rule's table: only what that rule leaves
    comment: text
    advanced_settings:
      json:
        /newMember: url
)",
                                       "rules.yaml");
    // ASSERT rather than EXPECT: the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(file.tables.size(), 2u);
    const TableRules& sso = file.tables[0];
    EXPECT_EQ(sso.table, "sso_providers");
    EXPECT_TRUE(sso.applies_to("history.db"));
    EXPECT_FALSE(sso.applies_to("data.db"));
    // The table has four keys but three columns, since 'files' with a list limits the table to
    // those files and is not a column.
    ASSERT_EQ(sso.columns.size(), 3u);
    EXPECT_EQ(sso.columns[0].column, "client_id");
    EXPECT_EQ(sso.columns[0].kind, Kind::Token);
    EXPECT_EQ(sso.columns[1].kind, Kind::Keep);
    const ColumnRule& config = sso.columns[2];
    // A column that gives 'json' has no kind of its own; the kinds are on its members.
    EXPECT_FALSE(config.kind.has_value());
    ASSERT_EQ(config.members.size(), 2u);
    // The pointer is split at its slashes, and '*' stays as a token of its own.
    EXPECT_EQ(config.members[1].tokens, (std::vector<std::string>{"ldap", "hosts", "*"}));
    EXPECT_EQ(config.members[1].kind, Kind::Address);
    // The position is that of the member's key: tenth line of the text, after eight spaces of
    // indent.
    EXPECT_EQ(config.members[1].at.line, 10u);
    EXPECT_EQ(config.members[1].at.column, 9u);
    // 'clients' gives no 'files' list, so it also applies to the file that 'sso_providers' leaves
    // out.
    EXPECT_TRUE(file.tables[1].applies_to("data.db"));
    EXPECT_EQ(file.find("clients")->find("advanced_settings")->members[0].kind, Kind::Url);
}

// The value decides: 'files: [history.db]' above is a list of files, while 'files: text' gives a
// kind and so makes a column.
TEST(RulesFile, AColumnNamedFilesIsAColumnUnlessItListsFiles) {
    const RulesFile file = parse_rules("version: 1\ntables:\n  t:\n    files: text\n", "r.yaml");
    ASSERT_EQ(file.tables[0].columns.size(), 1u);
    EXPECT_EQ(file.tables[0].columns[0].column, "files");
    EXPECT_TRUE(file.tables[0].files.empty());
}

TEST(RulesFile, NamesTheLineAndColumnOfEachFault) {
    const struct {
        const char* text;
        // The start of the message, as file:line:column and then the words. Some entries stop
        // early, such as the one for 'tokn', which leaves out most of the list of kinds.
        const char* error;
    } cases[] = {
        {"", "r.yaml:1:1: a rules file is a map that starts with 'version: 1'"},
        {"tables: {}\n", "r.yaml:1:1: 'version: 1' is missing"},
        {"version: 2\n", "r.yaml:1:10: the version is 1"},
        {"version: 1\nversion: 1\n", "r.yaml:2:1: the key 'version' is given twice (first on line 1)"},
        {"version: 1\nextra: 1\n", "r.yaml:2:1: unknown key 'extra'"},
        {"version: 1\ntables:\n  t:\n    c: tokn\n", "r.yaml:4:8: unknown kind 'tokn' (kinds: keep, null, empty,"},
        {"version: 1\ntables:\n  t:\n    c: text\n    c: keep\n",
         "r.yaml:5:5: the key 'c' is given twice (first on line 4)"},
        {"version: 1\ntables:\n  t: {a: text}\n  t: {b: text}\n", "r.yaml:4:3: the key 't' is given twice"},
        {"version: 1\ntables:\n  app_config:\n    settings: text\n",
         "r.yaml:4:5: column 'settings' of 'app_config' is written by the tool's own rule"},
        {"version: 1\ntables:\n  app_config:\n    settings:\n      json:\n        /peerCert: text\n",
         "r.yaml:6:9: member '/peerCert' of column 'settings' of 'app_config' is written by the tool's own rule"},
        {"version: 1\ntables:\n  clients:\n    advanced_settings:\n      json:\n        /bindInterfaces/0/port: port\n",
         "r.yaml:6:9: member '/bindInterfaces/0/port'"},
        {"version: 1\ntables:\n  transfers:\n    folderid:\n      json:\n        /a: text\n",
         "r.yaml:6:9: member '/a' of column 'folderid' of 'transfers' is written by the tool's own rule"},
        {"version: 1\ntables:\n  t:\n    c:\n      json:\n        nope: text\n",
         "r.yaml:6:9: 'nope' is no JSON Pointer"},
        {"version: 1\ntables:\n  t:\n    c:\n      json:\n        /a~2: text\n",
         "r.yaml:6:9: '/a~2' is no JSON Pointer"},
        {"version: 1\ntables:\n  t:\n    c:\n      yaml:\n        /a: text\n", "r.yaml:5:7: column 'c' of 't': a kind"},
        {"version: 1\ntables: [\n", "r.yaml:3:1: YAML syntax:"},
        {"version: 1\ntables:\n  t: &a {c: text}\n  u: *a\n", "r.yaml:4:6: YAML aliases are not used"},
        {"version: 1\n---\nversion: 1\n", "r.yaml:2:1: a rules file holds one YAML document"},
        {"- version\n", "r.yaml:1:1: a rules file is a map"},
    };
    for (const auto& c : cases) {
        try {
            parse_rules(c.text, "r.yaml");
            // A text that is accepted is recorded without ending the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RulesFileError& error) {
            // With position 0, rfind can match only at the very start, which makes this a prefix
            // test: the result is 0 on a match, else npos.
            EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what() << "\nfor: " << c.text;
        }
    }
}

// The counterpart of the refusals above: 'settings' of 'app_config' is refused as a whole and at
// '/peerCert', yet another member of the same column is accepted.
TEST(RulesFile, MembersBesideThoseOfTheBuiltInRuleAreAllowed) {
    const RulesFile file = parse_rules(
        "version: 1\ntables:\n  app_config:\n    settings:\n      json:\n        /newServer/password: text\n"
        "  trackers:\n    body_json:\n      json:\n        /addresses/*/secret: text\n",
        "r.yaml");
    EXPECT_EQ(file.tables.size(), 2u);
}

TEST(RulesFile, RefusesDeepNestingWithoutExhaustingTheStack) {
    std::string text = "version: 1\ntables: ";
    // Each bracket opens a list inside the one before, 100000 levels deep. A parser that recursed
    // once per level without a limit could overflow the stack, which would end the test program
    // instead of raising an error. The lists are never closed, so the text is faulty at any depth;
    // only the type of the error is checked, not its words.
    text += std::string(100000, '[');
    EXPECT_THROW(parse_rules(text, "r.yaml"), RulesFileError);
}

}  // namespace
}  // namespace sanitize::user_rules
