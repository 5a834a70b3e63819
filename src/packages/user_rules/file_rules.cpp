/*
 * Applies the rules of a parsed rules file to the rows of one database copy. run() goes through
 * the file's tables in order and hands those the database has to run_table(), which visits the
 * rows and asks apply() for a whole cell or apply_json() for members inside a JSON cell. Both get
 * their text fakes from fake_for(), which looks among the known fakes before it draws a new one,
 * so m_fakes and m_replaced carry over from table to table. The results for the caller gather in
 * m_unnamed and m_outcomes, while m_unfit starts afresh with each table.
 */
#include "packages/user_rules/file_rules.hpp"

#include <algorithm>
#include <utility>

#include "loggers.hpp"
#include "packages/database/table_layout.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "packages/user_rules/fake_values.hpp"
#include "support/escape.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/random.hpp"
#include "support/utf8.hpp"

namespace sanitize::user_rules {

namespace {

// A table of the file at work: the rows of the copy, read and written through the table's
// own scan.
class FileRuleTable final : public Table {
public:
    using Table::Table;
    std::string_view class_name() const override { return "RulesFile"; }
    // run_table() drives the rows from outside through for_each_row(), so there is nothing to do
    // here.
    void sanitize() override {}
};

// A name may hold line breaks or other control characters; escaped, it cannot split a log line or
// an error message.
std::string in_quotes(std::string_view name) {
    return "'" + escape_control_characters(name) + "'";
}

// Every value of the document that the pattern names, from token `from` on.
template <typename Visit>
void for_each_named(json::Value& value, const std::vector<std::string>& tokens, std::size_t from, Visit&& visit) {
    // All tokens are used up, so this is a named value. Nothing of it is read after the visit,
    // which lets the visitor replace it.
    if (from == tokens.size()) {
        visit(value);
        return;
    }
    // In an object a token is a plain member name, "*" included. A missing member is no error:
    // there is just nothing to visit.
    if (value.is_object()) {
        if (json::Value* member = value.as_object().find(tokens[from])) {
            for_each_named(*member, tokens, from + 1, visit);
        }
        return;
    }
    if (!value.is_array()) {
        return;
    }
    json::Array& array = value.as_array();
    if (tokens[from] == "*") {
        for (json::Value& element : array) {
            for_each_named(element, tokens, from + 1, visit);
        }
        return;
    }
    const std::string& token = tokens[from];
    // An index has no sign and no leading zero: "0" and "12" count, "-1" and "012" do not. At most
    // nine digits keep it below 1,000,000,000, so std::stoul cannot go out of range. The empty
    // check comes first because token[0] is read after it.
    const bool index = !token.empty() && token.size() < 10 && (token == "0" || token[0] != '0') &&
                       std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    // An index past the end matches nothing: of three elements, "2" names the last and "3" none.
    if (index && std::stoul(token) < array.size()) {
        for_each_named(array[std::stoul(token)], tokens, from + 1, visit);
    }
}

}  // namespace

// The file and the replaced values are held by reference, so both must outlive this object.
FileRules::FileRules(const RulesFile& file, std::string database_file, ReplacedValues& replaced)
    : m_file(file), m_database_file(std::move(database_file)), m_replaced(replaced) {}

void FileRules::run(Database& database) {
    const std::vector<CatalogueRow> catalogue = database.table_rows();
    std::vector<std::string> absent;
    for (const TableRules& rules : m_file.tables) {
        if (!rules.applies_to(m_database_file)) {
            continue;
        }
        const auto row = std::find_if(catalogue.begin(), catalogue.end(),
                                      [&](const CatalogueRow& candidate) { return candidate.name == rules.table; });
        if (row == catalogue.end()) {
            // A table the database lacks is no error; it is collected for the one log line at the
            // end.
            absent.push_back("table " + in_quotes(rules.table));
            continue;
        }
        const std::vector<std::string> columns = table_column_names(database.cursor(), rules.table);
        for (const ColumnRule& column : rules.columns) {
            // A missing column is only noted here. Its rule still reaches run_table(), where
            // entry.has() skips it.
            if (std::find(columns.begin(), columns.end(), column.column) == columns.end()) {
                absent.push_back("column " + in_quotes(column.column) + " of " + in_quotes(rules.table));
            }
        }
        if (TablesFactory::find(rules.table) == nullptr) {
            // This makes the entry even when the file names every column, so an empty list still
            // shows that the table was run.
            std::vector<std::string>& unnamed = m_unnamed[rules.table];
            for (const std::string& column : columns) {
                if (rules.find(column) == nullptr) {
                    unnamed.push_back(column);
                }
            }
        }
        log::TABLE.info("[RulesFile] table " + in_quotes(rules.table) + ": sanitizing...");
        FileRuleTable table(*row, database.cursor());
        with_context("the rules file's table " + in_quotes(rules.table), [&] { run_table(table, rules); });
        // The columns it writes: every one the file names and the table has, but those it keeps.
        std::vector<std::string_view> written;
        for (const ColumnRule& column : rules.columns) {
            if (column.kind != Kind::Keep &&
                std::find(columns.begin(), columns.end(), column.column) != columns.end()) {
                written.push_back(column.column);
            }
        }
        // The rows must be done before the outcome is taken, as it tells what happened to them.
        RuleOutcome outcome = table.outcome();
        outcome.name_columns(written);
        m_outcomes.emplace_back(rules.table, std::move(outcome));
    }
    if (!absent.empty()) {
        std::string line = "[RulesFile] not in this database: ";
        for (std::size_t i = 0; i < absent.size(); ++i) {
            line += (i == 0 ? "" : ", ") + absent[i];
        }
        log::TABLE.info(line);
    }
}

// Sorts out once which column rules apply, then visits the rows. The changes to a row gather in
// its entry and go out in one write, and a row without changes is not written.
void FileRules::run_table(Table& table, const TableRules& rules) {
    // What names a row stays: its rowid or primary key addresses every write. The audit still
    // searches it.
    std::vector<const ColumnRule*> applied;
    for (const ColumnRule& rule : rules.columns) {
        if (rule.kind == Kind::Keep) {
            continue;
        }
        if (table.names_the_row(rule.column)) {
            log::TABLE.warning("[RulesFile] table " + in_quotes(rules.table) + ": column " + in_quotes(rule.column) +
                               " names the rows (their rowid or primary key) and stays as it is");
            continue;
        }
        applied.push_back(&rule);
    }
    // The counts belong to the member rules of one table, so those of the table before must go
    // first.
    m_unfit.clear();
    table.for_each_row([&](Entry& entry) {
        bool changed = false;
        for (const ColumnRule* applying : applied) {
            const ColumnRule& rule = *applying;
            if (!entry.has(rule.column)) {
                continue;
            }
            const CellValue& cell = entry[rule.column];
            // A rule for the whole cell has its kind set; a rule with JSON members leaves it
            // unset.
            std::optional<CellValue> fresh = rule.kind ? apply(*rule.kind, cell) : apply_json(rule, cell, table);
            // A value equal to the old one causes no write. The comparison comes before set(),
            // which may change what `cell` refers to.
            if (fresh && !same_cell(*fresh, cell)) {
                entry.set(rule.column, std::move(*fresh));
                changed = true;
            }
        }
        if (changed) {
            table.write_visited(entry);
        }
    });
    for (const auto& [where, rows] : m_unfit) {
        log::TABLE.warning("[RulesFile] table " + in_quotes(rules.table) + ": member " +
                           in_quotes(where.first->pointer) + " holds a JSON " + where.second + " in " +
                           std::to_string(rows) + (rows == 1 ? " row" : " rows") + ", no value of the kind " +
                           in_quotes(kind_name(where.first->kind)) + ": it stays as it is");
    }
}

// The lookup goes by the original alone, not by its kind: if "abc" was first faked as a text, a
// token column that holds "abc" later gets that same fake.
std::string FileRules::fake_for(Kind kind, std::string_view original) {
    // E-mail addresses keep one fake for the whole run already.
    const bool remembered = kind != Kind::Email;
    if (std::optional<std::string> known = remembered ? m_fakes.fake_for(original) : std::nullopt) {
        return std::move(*known);
    }
    std::string fake;
    if (std::optional<std::string> built_in = m_replaced.fake_for(original)) {
        fake = std::move(*built_in);
    } else {
        // Hosts inside the value are looked up too, so a URL agrees with a column that holds its
        // host alone.
        fake = fake_value(kind, original, [this](std::string_view host) { return m_replaced.fake_for(host); });
    }
    // A fake found in m_fakes has returned above without this call: it was noted when it was first
    // remembered.
    m_replaced.note_replaced(original, fake);
    if (remembered) {
        m_fakes.remember(original, fake);
    }
    return fake;
}

// The switch settles the kinds that need no fake. It comes before the check for empty cells, so
// that the null kind turns an empty text into NULL as well.
std::optional<CellValue> FileRules::apply(Kind kind, const CellValue& cell) {
    switch (kind) {
        case Kind::Keep:
            return std::nullopt;
        case Kind::Null:
            rules::note_replaced(m_replaced, cell, CellValue{});
            return CellValue{};
        case Kind::Empty: {
            // The empty value keeps the type of the cell: the text 'abc' becomes '', the number 42
            // becomes 0 and a blob becomes one of no bytes.
            CellValue empty = is_blob(cell)     ? CellValue(Blob{})
                              : is_number(cell) ? CellValue(std::int64_t{0})
                                                : CellValue(std::string());
            // NULL stays NULL instead of becoming an empty text.
            if (is_null(cell)) {
                return std::nullopt;
            }
            rules::note_replaced(m_replaced, cell, empty);
            return empty;
        }
        default:
            break;
    }
    // NULL and empty cells stay as they are: there is nothing to replace.
    if (is_empty_cell(cell)) {
        return std::nullopt;
    }
    // A port stored as a number stays a number. One stored as text, such as '8080', goes on to
    // fake_for() and stays text.
    if (kind == Kind::Port && is_number(cell)) {
        return CellValue(fake_port());
    }
    if (const auto* text = std::get_if<std::string>(&cell)) {
        return CellValue(fake_for(kind, *text));
    }
    if (const auto* blob = std::get_if<Blob>(&cell)) {
        const std::string_view bytes(reinterpret_cast<const char*>(blob->bytes.data()), blob->bytes.size());
        Blob fresh;
        // A blob that reads as text shares its fake with text cells of the same content. The fake
        // is copied back as bytes, so the cell stays a blob.
        if (utf8::is_valid(bytes)) {
            const std::string fake = fake_for(kind, bytes);
            fresh.bytes.assign(fake.begin(), fake.end());
        } else {
            // Bytes that are no text: as many random ones.
            fresh.bytes = random::secure_bytes(blob->bytes.size());
            // These bytes do not pass through fake_for(), so they are noted here.
            m_replaced.note_replaced(
                bytes, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size()));
        }
        return CellValue(std::move(fresh));
    }
    // A number under a kind of text: the fake of its digits, as text.
    return CellValue(fake_for(kind, cell_to_string(cell)));
}

std::optional<CellValue> FileRules::apply_json(const ColumnRule& rule, const CellValue& cell, const Table& table) {
    // An empty cell holds no document and stays. A number goes on to the parser, since a number
    // alone is valid JSON.
    if (is_empty_cell(cell) && !is_number(cell)) {
        return std::nullopt;
    }
    json::Value document;
    try {
        document = rules::parse_json_cell(cell, rule.column);
    } catch (const Error& error) {
        // The parser's message gains the column, the table and the row. The row is still unwritten
        // then, as its write follows its last column.
        throw TypeError("column " + in_quotes(rule.column) + " of " + in_quotes(table.name()) + ", " +
                        table.visited_row() + ": not JSON (" + error.what() + ")");
    }
    bool changed = false;
    // The members run in the order of the file on the same document, so a later path that reaches
    // the same value works on what an earlier one left.
    for (const MemberRule& member : rule.members) {
        for_each_named(document, member.tokens, 0, [&](json::Value& value) {
            if (member.kind == Kind::Keep || value.is_null()) {
                return;
            }
            json::Value fresh;
            if (member.kind == Kind::Null) {
                fresh = json::Value::null();
            } else if (member.kind == Kind::Empty) {
                // Unlike a cell, a member loses its type under this kind: {"a": 5} becomes {"a":
                // ""}. A string that is already empty does not count as a change.
                if (value.is_string() && value.as_string().empty()) {
                    return;
                }
                fresh = json::Value::string("");
            } else if (value.is_string()) {
                if (value.as_string().empty()) {
                    return;
                }
                fresh = json::Value::string(fake_for(member.kind, value.as_string()));
            } else if (value.is_number() && member.kind == Kind::Port) {
                fresh = json::Value::integer(fake_port());
            } else if (value.is_number()) {
                // The number's JSON text serves as the original, so 42 and "42" share one fake.
                // The member becomes a string.
                fresh = json::Value::string(fake_for(member.kind, json::dump(value)));
            } else {
                // A structure or a truth value is no value of the kind: it stays, and is
                // reported once the table is done.
                ++m_unfit[{&member, value.type_name()}];
                return;
            }
            // This must come before the assignment, while `value` still holds the original and
            // `fresh` has not been moved from.
            rules::note_replaced(m_replaced, value, fresh);
            value = std::move(fresh);
            changed = true;
        });
    }
    // Without a change the cell keeps its exact text; writing the document out again could alter
    // its spacing.
    if (!changed) {
        return std::nullopt;
    }
    return rules::json_cell(document);
}

}  // namespace sanitize::user_rules
