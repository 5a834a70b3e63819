// E-mail identities: values that have the form of an e-mail address become safe addresses, in
// notification destinations and in access-control entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rules_harness.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

// Checks which cells the sanitizer takes for e-mail addresses and what it writes in their place.
// Notification destinations are judged one value at a time against the verdict table, while
// access-control entries are judged per row, through a shared helper that reads one expected
// letter per column. New addresses are checked by form with is_safe_email, and everything else
// must match its old value exactly. The last tests show when a missing column matters and when it
// does not.
constexpr const char* DESTINATIONS_TABLE =
    "CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email);";
// The value columns have no declared type, so SQLite converts nothing: 0, 0.0 and blobs reach the
// tool with the storage class they were bound with.
constexpr const char* ACL_TABLE =
    "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username, name, email, role TEXT);";

// One input of the matching test with the decision expected for it.
struct Verdict {
    const char* text;
    bool passes;
    // Used only in the trace message, to name the case when a check fails.
    const char* why;
};

// Whole-text match of ^[\w\-\.]+@([\w\-]+\.)+[\w\-]{2,4}$ where \w is a Unicode letter, a
// character with a numeric value or "_", and "$" also takes one final line feed. Lengths
// count characters, not bytes.
const Verdict VERDICTS[] = {
    {"user@corp.io", true, "plain"},
    {"User.Name@Mail.Corp.IO", true, "mixed case, several labels"},
    {"first.last@mail.corp.co.uk", true, "four labels"},
    {"a@b.cd", true, "two-character end"},
    {"x@y.info", true, "four-character end"},
    {"x@y.c", false, "one-character end"},
    {"x@y.abcde", false, "five-character end"},
    {"x@y.museum", false, "six-character end"},
    {"user@localhost", false, "no dot after @"},
    {" user@corp.io", false, "leading blank"},
    {"user@corp.io ", false, "trailing blank"},
    {"<user@corp.io>", false, "angle brackets"},
    {"Jane Doe <user@corp.io>", false, "display name"},
    {"user@corp.io\n", true, "one final line feed"},
    {"user@corp.io\n\n", false, "two final line feeds"},
    {"user@corp.io\r\n", false, "carriage return before the line feed"},
    {"\nuser@corp.io", false, "leading line feed"},
    {"user@@corp.io", false, "two @"},
    {"user@corp..io", false, "two dots in a row"},
    {"user@.corp.io", false, "nothing between @ and the first dot"},
    {"user@corp.io.", false, "final dot"},
    {"@corp.io", false, "nothing before @"},
    {"user+tag@corp.io", false, "+ is not allowed"},
    {"us er@corp.io", false, "inner blank"},
    {"user@corp.io;x@y.io", false, "two addresses"},
    {"---@corp.io", true, "local part of hyphens"},
    {"._-@corp.io", true, "local part of punctuation only"},
    {"user@___.io", true, "label of underscores"},
    {"user@-.--", true, "label and end of hyphens"},
    {"user@corp.c0m", true, "digit in the end"},
    {"user@corp.i_", true, "underscore in the end"},
    // Outside ASCII.
    {"jos\u00e9@corp.io", true, "Latin small letter with acute (Ll)"},
    {"\u7528\u6237@\u4f8b\u5b50.\u516c\u53f8", true, "CJK ideographs (Lo), two-character end"},
    {"user@corp.\u65e5\u672c", true, "two CJK characters are six bytes but two characters"},
    {"user@corp.\u65e5\u672c\u8a9e\u7db2", true, "four CJK characters"},
    {"user@corp.\u65e5\u672c\u8a9e\u7684\u7db2", false, "five CJK characters"},
    {"user@corp.\u00fc", false, "one two-byte character is one character"},
    {"user@corp.\u0661\u0662", true, "Arabic-Indic digits (Nd)"},
    {"a\u00b2@corp.io", true, "superscript two (No)"},
    {"\u217b@corp.io", true, "small Roman numeral twelve (Nl)"},
    {"\u02b0a@corp.io", true, "modifier letter (Lm)"},
    {"\u01c5a@corp.io", true, "title-case letter (Lt)"},
    {"\U00010400@corp.io", true, "Deseret capital letter, outside the BMP (Lu)"},
    {"user@corp.\U0001d7d8\U0001d7d9", true, "double-struck digits outside the BMP (Nd)"},
    {"\uff55\uff53\uff45\uff52@\uff43\uff4f\uff52\uff50.\uff49\uff4f", true, "full-width letters (Ll)"},
    {"e\u0301@corp.io", false, "combining acute accent (Mn)"},
    {"a\u200db@corp.io", false, "zero-width joiner (Cf)"},
    {"a\u203fb@corp.io", false, "undertie, connector punctuation other than _ (Pc)"},
    {"a\u00a0b@corp.io", false, "no-break space"},
    {"user\uff20corp.io", false, "full-width commercial at"},
    {"\u2603@corp.io", false, "snowman (So)"},
    {"user@corp.io\u2028", false, "line separator is not a line feed"},
};

TEST(EmailRule, NotificationDestinationsReplaceExactlyTheAddresses) {
    SanitizerCase run;
    run.exec(DESTINATIONS_TABLE);
    for (std::size_t i = 0; i < std::size(VERDICTS); ++i) {
        // The id is the position in VERDICTS plus one, which lets the second loop pair each row
        // with its verdict.
        run.exec("INSERT INTO notification_destinations VALUES (?, 'email', ?)",
                 {static_cast<std::int64_t>(i + 1), std::string(VERDICTS[i].text)});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "NotificationDestinationsTable"), 1u);
    for (std::size_t i = 0; i < std::size(VERDICTS); ++i) {
        const Verdict& v = VERDICTS[i];
        SCOPED_TRACE(std::string(v.why) + ": \"" + v.text + "\"");
        auto row = run.copy().query("SELECT email, kind FROM notification_destinations WHERE id = ?",
                                    {static_cast<std::int64_t>(i + 1)});
        ASSERT_EQ(row.size(), 1u);
        // The neighbouring column must come through the rewrite of email unchanged.
        EXPECT_EQ(row[0][1], CellValue(std::string("email")));
        const std::string after = text_of(row[0][0]);
        if (v.passes) {
            // The new address is not compared with a fixed value; only its form is known here.
            EXPECT_TRUE(is_safe_email(after)) << "expected a safe address, got \"" << after << "\"";
        } else {
            EXPECT_EQ(after, v.text) << "a value that is not an address must stay";
        }
    }
}

// Only text is tested: null, numbers, blobs and the empty text stay with their storage class.
TEST(EmailRule, ValuesThatAreNotTextStay) {
    const std::vector<CellValue> values = {
        std::monostate{}, std::int64_t{0}, std::int64_t{42}, 1.5, std::string(""),
        sanitize::Blob{{'u', 's', 'e', 'r', '@', 'c', 'o', 'r', 'p', '.', 'i', 'o'}},
    };
    SanitizerCase run;
    run.exec(DESTINATIONS_TABLE);
    for (std::size_t i = 0; i < values.size(); ++i) {
        run.exec("INSERT INTO notification_destinations VALUES (?, 'webhook', ?)",
                 {static_cast<std::int64_t>(i + 1), values[i]});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    auto rows = run.copy().query("SELECT email FROM notification_destinations ORDER BY id");
    // Fatal, so that rows[i] below stays within range.
    ASSERT_EQ(rows.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // CellValue is a variant, so equality requires the same type as well as the same value: an
        // integer 0 turned into the text "0" would fail.
        EXPECT_EQ(rows[i][0], values[i]) << "row " << i + 1 << " (" << storage_class(values[i]) << ") changed";
    }
}

// A row passes when one of username, name and email is an address; then every non-empty one of
// the three gets the same new address and every empty one becomes null.
struct AclRow {
    // A null is given as std::monostate; the order of the three matches the letters in expected.
    CellValue username, name, email;
    // Expected after the run: 'A' the row's new address, 'N' null, 'K' kept as it was.
    const char* expected;
};

// Runs the tool on access-control entries of the given table declaration and checks each row.
void expect_access_control_entries(const char* schema, const std::vector<AclRow>& rows) {
    // The INSERT below names no columns, so a schema passed in must declare id, _type, username,
    // name, email and role in this order. The letters in expected must be three, one for each
    // value column.
    SanitizerCase run;
    run.exec(schema);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        run.exec("INSERT INTO access_control_entries VALUES (?, 'InternalUserModel', ?, ?, ?, 'viewer')",
                 {static_cast<std::int64_t>(i + 1), rows[i].username, rows[i].name, rows[i].email});
    }
    run.run();
    // Ends only this helper on failure; the tool's error output is added to the message.
    ASSERT_TRUE(succeeded(run)) << run.result().err;
    EXPECT_EQ(trace_count(run.log(), "AccessControlEntriesTable"), 1u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1) + ", expected " + rows[i].expected);
        // Selects the three value columns first, so that result positions 0 to 2 line up with the
        // letters in expected; _type and role follow at 3 and 4.
        auto after = run.copy().query(
            "SELECT username, name, email, _type, role FROM access_control_entries WHERE id = ?",
            {static_cast<std::int64_t>(i + 1)});
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0][3], CellValue(std::string("InternalUserModel")));
        EXPECT_EQ(after[0][4], CellValue(std::string("viewer")));
        const CellValue before[] = {rows[i].username, rows[i].name, rows[i].email};
        // Starts empty for each row: the first column marked 'A' sets it, and later ones must
        // equal it. With "ANA", username sets the address, name must be null, and email is
        // compared with username.
        std::string address;
        for (int column = 0; column < 3; ++column) {
            const char expected = rows[i].expected[column];
            const CellValue& value = after[0][static_cast<std::size_t>(column)];
            // Compares type and value, so an empty blob that became an empty text counts as
            // changed.
            if (expected == 'K') {
                EXPECT_EQ(value, before[column]) << "column " << column << " changed";
            } else if (expected == 'N') {
                // An empty text is not enough here; the cell must be a real null.
                EXPECT_TRUE(sanitize::is_null(value)) << "column " << column << " should be null, is "
                                                      << storage_class(value);
            } else {
                // The column's old content plays no part: a user name or display name is replaced
                // by the address too, once the row passes.
                const std::string text = text_of(value);
                EXPECT_TRUE(is_safe_email(text)) << "column " << column << ": \"" << text << "\"";
                if (address.empty()) address = text;
                EXPECT_EQ(text, address) << "the columns of one entry hold different addresses";
            }
        }
    }
}

TEST(EmailRule, AccessControlEntriesShareOneAddressPerRow) {
    // An address spelled as bytes. It does not make its row pass, so that row keeps even its empty
    // text instead of turning it into null.
    const sanitize::Blob gina{{'g', 'i', 'n', 'a', '@', 'c', 'o', 'r', 'p', '.', 'i', 'o'}};
    expect_access_control_entries(
        ACL_TABLE,
        {
            {std::string("alice"), std::string("Alice Smith"), std::string("alice.smith@corp.io"), "AAA"},
            {std::string("bob.jones@corp.io"), std::string(""), std::monostate{}, "ANN"},
            {std::string("svc-readonly"), std::string("Service account"), std::monostate{}, "KKK"},
            {std::int64_t{0}, sanitize::Blob{}, std::string("carol@corp.io\n"), "NNA"},
            {std::int64_t{5}, std::string("dave@corp.io"), std::string("not an address"), "AAA"},
            {std::string("eve@corp.io"), 0.0, sanitize::Blob{{0x01}}, "ANA"},
            {std::string("frank@corp"), std::string("Frank"), std::string("frank@corp.toolong"), "KKK"},
            {gina, std::monostate{}, std::string(""), "KKK"},
            {std::string("h\u00e9l\u00e8ne@corp.fr"), std::string("H\u00e9l\u00e8ne"), std::string(""), "AAN"},
        });
}

// A server's schema that forbids null (name TEXT NOT NULL DEFAULT ''): an empty value there
// stays as it was, where it becomes null in a column that allows null.
TEST(EmailRule, EmptyValuesStayInColumnsDeclaredNotNull) {
    // Writing null to username or name would break the NOT NULL constraint here. In the first row
    // the empty name stays while email, which allows null, is null: "AKN". An empty blob is not
    // null either, so SQLite accepts it in these columns and it must stay a blob. The last row has
    // no address and stays whole.
    expect_access_control_entries(
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, "
        "username TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', email TEXT, role TEXT);",
        {
            {std::string("bob.jones@corp.io"), std::string(""), std::monostate{}, "AKN"},
            {std::string(""), std::string("Alice"), std::string("alice@corp.io"), "KAA"},
            {sanitize::Blob{}, std::string("carol@corp.io"), std::string(""), "KAN"},
            {std::string("dave@corp.io"), sanitize::Blob{}, std::monostate{}, "AKN"},
            {std::string(""), std::string(""), std::string("not an address"), "KKK"},
        });
}

// The id is needed only to write a row back. No value here is an address, so neither table has a
// row to write and the missing id goes unnoticed.
TEST(EmailRule, TablesWithoutIdPassWhileNoRowIsWritten) {
    SanitizerCase run;
    run.exec("CREATE TABLE notification_destinations (kind TEXT, email TEXT);"
             "INSERT INTO notification_destinations VALUES ('email', 'nobody'), ('webhook', NULL);"
             "CREATE TABLE access_control_entries (username TEXT, name TEXT, email TEXT);"
             "INSERT INTO access_control_entries VALUES ('svc', 'Service', NULL);");
    run.run();
    ASSERT_TRUE(succeeded(run));
    // ifnull makes the null visible as "-", since group_concat leaves nulls out and a lost row
    // would look the same.
    EXPECT_EQ(run.copy().text("SELECT group_concat(ifnull(email, '-'), '|') FROM notification_destinations"),
              "nobody|-");
    EXPECT_EQ(run.copy().text("SELECT username || name FROM access_control_entries"), "svcService");
}

TEST(EmailRule, MissingColumnsEndTheRun) {
    // Two fixtures lack id and hold one real address each, which forces a write; their other row
    // alone would pass. The other four lack a column that is read, and fail although none of their
    // values is an address. For access-control entries username, name and email must all exist,
    // even when one of them would be enough to decide.
    const char* fixtures[] = {
        "CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT);"
        "INSERT INTO notification_destinations VALUES (1, 'email');",
        "CREATE TABLE notification_destinations (kind TEXT, email TEXT);"
        "INSERT INTO notification_destinations VALUES ('email', 'nobody'), ('email', 'ops@corp.io');",
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, name TEXT, email TEXT);"
        "INSERT INTO access_control_entries VALUES (1, 'Svc', NULL);",
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, username TEXT, email TEXT);"
        "INSERT INTO access_control_entries VALUES (1, 'svc', NULL);",
        "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, username TEXT, name TEXT);"
        "INSERT INTO access_control_entries VALUES (1, 'svc', 'Svc');",
        "CREATE TABLE access_control_entries (username TEXT, name TEXT, email TEXT);"
        "INSERT INTO access_control_entries VALUES ('svc', 'Svc', NULL), ('bob@corp.io', NULL, NULL);",
    };
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        // A new case per fixture, because several fixtures create a table of the same name.
        SanitizerCase run;
        run.exec(fixture);
        run.run();
        EXPECT_TRUE(failed_with(run, "MissingColumnError"));
    }
}

}  // namespace
