/*
 * Finds the FTS3, FTS4 and FTS5 tables of a SQLite database, rebuilds or empties their indexes,
 * and searches the terms of those that cannot be rebuilt for replaced values. list_full_text
 * parses the catalogue's statements and classifies where the text lives; rebuildable() then
 * decides whether rebuild_indexes or search_term_streams handles an index. Terms are read through
 * one temporary table with a fixed name, so a connection can run one such read at a time.
 * TermSplitter turns plain text into the same form as the streams, terms joined by single spaces.
 * Rebuilding and searching turn database errors into complaints and carry on with the next index.
 */
#include "packages/audit/full_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "packages/audit/findings.hpp"
#include "packages/database/raw_reading.hpp"
#include "packages/database/sqlite.hpp"
#include "support/errors.hpp"
#include "support/utf8.hpp"

namespace sanitize::audit {
namespace {

// Row ids a warning shows, as the audit's own warnings do.
constexpr std::size_t SHOWN_ROW_IDS = 10;

// The name of the connection's own table through which the terms are read; the temp schema
// is the connection's alone, so no name of the copy's can take it.
constexpr std::string_view TERMS_TABLE = "temp.sanitize_terms";

bool same_word(std::string_view a, std::string_view b) {
    // The sizes are compared first, as std::equal reads as many characters of b as a has. The
    // casts matter because std::tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The words of a statement as SQLite reads them: a quoted name or literal (unquoted, quotes
// doubled inside it undone), a bare word, or one character of punctuation.
class Lexer {
public:
    // Holds a view alone, so the statement has to outlive the lexer; the words it returns are
    // copies.
    explicit Lexer(std::string_view text) : m_text(text) {}

    struct Word {
        std::string text;
        // Keeps a quoted name apart from a keyword: is_word refuses a quoted "using", which is a
        // name and not the keyword.
        bool quoted = false;
        bool punctuation = false;
    };

    // The next word; none at the end, or inside a quote that never closes.
    std::optional<Word> next() {
        skip_space();
        if (m_at >= m_text.size()) {
            return std::nullopt;
        }
        const char c = m_text[m_at];
        if (c == '"' || c == '\'' || c == '`' || c == '[') {
            // A bracket closes with its counterpart and knows no doubling; the other quotes close
            // with themselves, and a doubled one stands for one character: 'it''s' reads as it's.
            const char close = c == '[' ? ']' : c;
            Word word{{}, true, false};
            for (std::size_t i = m_at + 1; i < m_text.size(); ++i) {
                if (m_text[i] != close) {
                    word.text += m_text[i];
                } else if (close != ']' && i + 1 < m_text.size() && m_text[i + 1] == close) {
                    word.text += close;
                    ++i;
                } else {
                    m_at = i + 1;
                    return word;
                }
            }
            // The position stays on the opening quote, so further calls return nothing as well and
            // a caller cannot read on past a broken quote.
            return std::nullopt;
        }
        // Bytes from 0x80 up count as letters, which keeps names in UTF-8 whole. A "$" may stand
        // inside a word but does not begin one.
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t begin = m_at;
            while (m_at < m_text.size() &&
                   (std::isalnum(static_cast<unsigned char>(m_text[m_at])) != 0 || m_text[m_at] == '_' ||
                    m_text[m_at] == '$' || static_cast<unsigned char>(m_text[m_at]) >= 0x80)) {
                ++m_at;
            }
            return Word{std::string(m_text.substr(begin, m_at - begin)), false, false};
        }
        // One byte at a time: an operator such as "<=" comes out as two words.
        ++m_at;
        return Word{std::string(1, c), false, true};
    }

    // Whether only space and a semicolon are left.
    bool at_end() {
        skip_space();
        while (m_at < m_text.size() && m_text[m_at] == ';') {
            ++m_at;
            skip_space();
        }
        return m_at >= m_text.size();
    }

private:
    void skip_space() {
        while (m_at < m_text.size()) {
            if (std::isspace(static_cast<unsigned char>(m_text[m_at])) != 0) {
                ++m_at;
            } else if (m_text.compare(m_at, 2, "--") == 0) {
                const std::size_t end = m_text.find('\n', m_at);
                m_at = end == std::string_view::npos ? m_text.size() : end + 1;
            } else if (m_text.compare(m_at, 2, "/*") == 0) {
                const std::size_t end = m_text.find("*/", m_at + 2);
                m_at = end == std::string_view::npos ? m_text.size() : end + 2;
            } else {
                return;
            }
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

bool is_word(const std::optional<Lexer::Word>& word, std::string_view text) {
    return word && !word->quoted && !word->punctuation && same_word(word->text, text);
}

// The punctuation flag matters here: a quoted '(' has the same text as the mark but is a name or
// literal.
bool is_mark(const std::optional<Lexer::Word>& word, char mark) {
    return word && word->punctuation && word->text.size() == 1 && word->text[0] == mark;
}

constexpr std::array<std::pair<std::string_view, FullTextModule>, 3> MODULES{{
    {"fts3", FullTextModule::Fts3},
    {"fts4", FullTextModule::Fts4},
    {"fts5", FullTextModule::Fts5},
}};

std::string text_of_column(sqlite3_stmt* statement, int column) {
    return std::string(column_text(statement, column));
}

void bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not live until
    // the statement runs. Parameters are numbered from 1.
    check(db, sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Where the index's text lives, from what it declares and what the catalogue holds.
void classify(sqlite3* db, FullTextIndex& index, const FullTextDeclaration& declared) {
    // No content option means the index keeps its own text, an empty value means it keeps none,
    // and any other value names the table or view that holds it.
    if (!declared.content) {
        index.content = FullTextContent::Internal;
    } else if (declared.content->empty()) {
        index.content = FullTextContent::Contentless;
    } else {
        index.content_table = *declared.content;
        // Names in SQLite ignore ASCII case, hence NOCASE. The type is fetched because
        // rebuild_index treats a view differently from a table.
        StatementHandle kind = prepare_statement(
            db, "SELECT type FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE");
        bind_text(db, kind.get(), 1, index.content_table);
        if (step(db, kind.get())) {
            index.content = FullTextContent::External;
            index.content_is_view = text_of_column(kind.get(), 0) == "view";
        } else {
            index.content = FullTextContent::ContentMissing;
        }
    }
    // Opening the table reads its settings and finds its tokenizer.
    int rc = SQLITE_OK;
    // With rc passed in, a failure is reported here instead of ending the listing. It overrides
    // the kind found above, since an index that cannot be opened can be neither rebuilt nor read.
    // LIMIT 0 keeps rows from being read.
    StatementHandle open = prepare_statement(db, "SELECT * FROM " + quote_identifier(index.name) + " LIMIT 0", rc);
    if (rc != SQLITE_OK) {
        index.complaint = sqlite3_errmsg(db);
        index.content = FullTextContent::Unopenable;
        return;
    }
    // The columns are kept in the order of the table, because read_fts4 looks their names up by
    // number.
    for (int c = 0; c < sqlite3_column_count(open.get()); ++c) {
        const char* column = sqlite3_column_name(open.get(), c);
        index.columns.emplace_back(column == nullptr ? "" : column);
    }
}

// One term at one position of one column of one row.
struct Instance {
    std::int64_t row = 0;
    std::int64_t offset = 0;
    // The term and the column are positions in the lists of read_fts5, so that sorting moves small
    // records of fixed size and no strings.
    std::uint32_t term = 0;
    std::uint32_t column = 0;
};

// The index's rows, one term stream per row and column, from fts5vocab's instances. They come
// in the order of the terms; each pass keeps those of a range of rows, sorts them by row,
// column and position here (SQLite's sort would take one step for all of them, and a file for
// what does not fit), and hands on their streams. An index with detail=none or detail=column
// keeps no positions (nor columns): its terms come in the order of the terms.
void read_fts5(sqlite3* db, const FullTextIndex& index, const std::function<void(const TermStream&)>& visit,
               std::size_t instances_per_pass) {
    // An 'instance' table of fts5vocab has one row for each occurrence of a term, with its row id,
    // column and offset.
    execute(db, std::string("CREATE VIRTUAL TABLE ") + std::string(TERMS_TABLE) + " USING fts5vocab(main, " +
                    quote_identifier(index.name) + ", 'instance')");
    // The first scan counts the instances and finds the lowest and highest row id, from which the
    // passes are planned. Its block ends the statement before the next one is prepared.
    std::uint64_t count = 0;
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
    {
        StatementHandle rows = prepare_statement(db, "SELECT doc FROM " + std::string(TERMS_TABLE));
        while (step(db, rows.get())) {
            const std::int64_t row = sqlite3_column_int64(rows.get(), 0);
            low = std::min(low, row);
            high = std::max(high, row);
            ++count;
        }
    }
    if (count == 0) {
        return;
    }
    // Unsigned, so that the widest span of row ids fits.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // With 2,500,000 instances and 1,000,000 per pass this gives 3 passes, but no more than there
    // are row ids in the span. The inner max guards against a division by zero.
    const std::uint64_t passes =
        std::min<std::uint64_t>(count / std::max<std::size_t>(instances_per_pass, 1) + 1, span + 1);
    // Rounded up so that the passes cover the whole span: a span of 15 in 3 passes gives a width
    // of 6 and the ranges 0 to 5, 6 to 11 and 12 to 15, the last one cut at the span.
    const std::uint64_t width = span / passes + 1;
    StatementHandle terms = prepare_statement(db, "SELECT doc, col, offset, term FROM " + std::string(TERMS_TABLE));
    std::vector<Instance> instances;
    // An estimate, not a limit: the ranges are equal in row ids, not in instances, so a pass over
    // rows with long texts can hold more.
    instances.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, instances_per_pass)));
    std::vector<std::string> words;
    std::vector<std::string> columns;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        const std::uint64_t first = pass * width;
        const std::uint64_t last = std::min(first + (width - 1), span);
        instances.clear();
        words.clear();
        // Each pass runs the same statement from its start and skips the rows outside its range;
        // more passes cost time and save memory.
        sqlite3_reset(terms.get());
        while (step(db, terms.get())) {
            // The distance from the lowest row id, taken unsigned so that negative row ids work
            // too: with a low of -5, row 10 is at 15.
            const std::uint64_t at =
                static_cast<std::uint64_t>(sqlite3_column_int64(terms.get(), 0)) - static_cast<std::uint64_t>(low);
            if (at < first || at > last) {
                continue;
            }
            // The text is fetched before its length, the order SQLite asks for, since fetching the
            // text may convert the value and change its size.
            const auto* term = reinterpret_cast<const char*>(sqlite3_column_text(terms.get(), 3));
            const std::string_view word(term == nullptr ? "" : term,
                                        static_cast<std::size_t>(sqlite3_column_bytes(terms.get(), 3)));
            // The terms arrive in order, so equal ones are neighbours and a look at the last word
            // is enough to store each term once per pass.
            if (words.empty() || words.back() != word) {
                words.emplace_back(word);
            }
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(terms.get(), 1));
            const std::string_view column(name == nullptr ? "" : name);
            // This list outlives the passes, so a column keeps its number throughout. The numbers
            // follow the order of first sight, not the order in the table.
            auto known = std::find(columns.begin(), columns.end(), column);
            if (known == columns.end()) {
                columns.emplace_back(column);
                known = columns.end() - 1;
            }
            instances.push_back(Instance{sqlite3_column_int64(terms.get(), 0), sqlite3_column_int64(terms.get(), 2),
                                         static_cast<std::uint32_t>(words.size() - 1),
                                         static_cast<std::uint32_t>(known - columns.begin())});
        }
        // Brings the words of one row and column together in the order of the text. As the passes
        // go up through the row ids too, a column's streams arrive by ascending row, which
        // search_term_streams relies on when it joins row ranges.
        std::sort(instances.begin(), instances.end(), [](const Instance& a, const Instance& b) {
            return std::tie(a.row, a.column, a.offset) < std::tie(b.row, b.column, b.offset);
        });
        TermStream stream;
        for (std::size_t i = 0; i < instances.size(); ++i) {
            const Instance& instance = instances[i];
            // Instances of the same row and column go on with the current stream, joined by a
            // space; any change of either begins a new one.
            if (i > 0 && instance.row == instances[i - 1].row && instance.column == instances[i - 1].column) {
                stream.terms += ' ';
            } else {
                stream.terms.clear();
                stream.row = instance.row;
                stream.column = columns[instance.column];
            }
            stream.terms += words[instance.term];
            // A stream is handed over once the next instance belongs elsewhere or none is left.
            // The same object is filled again afterwards, so a visitor has to copy what it wants
            // to keep.
            if (i + 1 == instances.size() || instances[i + 1].row != instance.row ||
                instances[i + 1].column != instance.column) {
                visit(stream);
            }
        }
    }
}

// FTS4's terms from fts4aux, which keeps, for each term and column, only how many rows hold
// it: each term is a stream of its own.
void read_fts4(sqlite3* db, const FullTextIndex& index, const std::function<void(const TermStream&)>& visit) {
    execute(db, std::string("CREATE VIRTUAL TABLE ") + std::string(TERMS_TABLE) + " USING fts4aux(main, " +
                    quote_identifier(index.name) + ")");
    // The rows with '*' as their column sum up all columns; taking them as well would count each
    // term twice.
    StatementHandle terms =
        prepare_statement(db, "SELECT term, col, documents FROM " + std::string(TERMS_TABLE) + " WHERE col <> '*'");
    while (step(db, terms.get())) {
        TermStream stream;
        stream.terms = text_of_column(terms.get(), 0);
        const std::int64_t column = sqlite3_column_int64(terms.get(), 1);
        // A number outside the known columns is shown as the number itself, so its terms are still
        // searched.
        stream.column = column >= 0 && static_cast<std::size_t>(column) < index.columns.size()
                            ? index.columns[static_cast<std::size_t>(column)]
                            : std::to_string(column);
        // stream.row is left unset, which tells search_term_streams that the rows are not known;
        // the number of rows stands in for them.
        stream.rows = static_cast<std::size_t>(std::max<std::int64_t>(sqlite3_column_int64(terms.get(), 2), 1));
        visit(stream);
    }
}

// A savepoint released when done, rolled back when left by an error.
class Savepoint {
public:
    explicit Savepoint(sqlite3* db) : m_db(db) { execute(db, "SAVEPOINT full_text"); }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint() {
        if (!m_released) {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so a RELEASE has to
            // follow. Errors are ignored here, as a destructor that runs during an exception must
            // not throw another.
            sqlite3_exec(m_db, "ROLLBACK TO full_text; RELEASE full_text", nullptr, nullptr, nullptr);
        }
    }
    void release() {
        execute(m_db, "RELEASE full_text");
        // Set after the statement has succeeded, so a RELEASE that fails still ends in a rollback.
        m_released = true;
    }

private:
    sqlite3* m_db;
    bool m_released = false;
};

int collect_token(void* context, int flags, const char* token, int length, int /*start*/, int /*end*/) {
    auto& terms = *static_cast<std::string*>(context);
    // A colocated token is another spelling of the one before it, at the same position.
    if ((flags & FTS5_TOKEN_COLOCATED) != 0) {
        return SQLITE_OK;
    }
    if (!terms.empty()) {
        terms += ' ';
    }
    // The token comes with a length and need not end in a NUL, so the length has to be used.
    terms.append(token, static_cast<std::size_t>(length));
    return SQLITE_OK;
}

}  // namespace

std::optional<FullTextDeclaration> parse_full_text(std::string_view statement) {
    Lexer lexer(statement);
    // The tests run from left to right and each takes one word, so the three keywords have to
    // follow one another directly.
    if (!is_word(lexer.next(), "create") || !is_word(lexer.next(), "virtual") || !is_word(lexer.next(), "table")) {
        return std::nullopt;
    }
    // IF NOT EXISTS, the name, perhaps with its schema, then USING.
    std::optional<Lexer::Word> word = lexer.next();
    if (is_word(word, "if")) {
        if (!is_word(lexer.next(), "not") || !is_word(lexer.next(), "exists")) {
            return std::nullopt;
        }
        word = lexer.next();
    }
    if (!word || word->punctuation) {
        return std::nullopt;
    }
    word = lexer.next();
    // A dot means that the word before it was the schema, and the name follows. Neither is kept:
    // the caller has the table's name from the catalogue.
    if (is_mark(word, '.')) {
        word = lexer.next();
        if (!word || word->punctuation) {
            return std::nullopt;
        }
        word = lexer.next();
    }
    if (!is_word(word, "using")) {
        return std::nullopt;
    }
    const std::optional<Lexer::Word> module = lexer.next();
    const auto* known = std::find_if(MODULES.begin(), MODULES.end(), [&](const auto& entry) {
        return module && !module->punctuation && same_word(module->text, entry.first);
    });
    if (known == MODULES.end()) {
        return std::nullopt;
    }
    FullTextDeclaration declared;
    declared.module = known->second;
    // A module without parentheses is a whole declaration and has no content option.
    word = lexer.next();
    if (!word) {
        return declared;
    }
    if (!is_mark(word, '(')) {
        return std::nullopt;
    }
    // The arguments, split at the commas outside parentheses; only `content = value` counts.
    std::vector<Lexer::Word> argument;
    int depth = 0;
    const auto end_argument = [&] {
        // The argument has to be exactly the three words content, "=" and a value. A column
        // declared as "content TEXT" therefore does not count, nor do options such as tokenize.
        // The value may be quoted, and a quoted empty one is kept as an empty string.
        if (argument.size() == 3 && !argument[0].quoted && !argument[0].punctuation &&
            same_word(argument[0].text, "content") && argument[1].punctuation && argument[1].text == "=" &&
            !argument[2].punctuation) {
            declared.content = argument[2].text;
        }
        argument.clear();
    };
    for (word = lexer.next(); word; word = lexer.next()) {
        if (is_mark(word, '(')) {
            ++depth;
        } else if (is_mark(word, ')')) {
            // A ")" at depth 0 closes the argument list, and after it just space, comments and
            // semicolons may follow; otherwise the statement is refused.
            if (depth == 0) {
                end_argument();
                return lexer.at_end() ? std::optional(declared) : std::nullopt;
            }
            --depth;
        } else if (is_mark(word, ',') && depth == 0) {
            end_argument();
            continue;
        }
        // Nested parentheses and the commas inside them stay in the argument, so such an argument
        // has more than three words and is not taken for the content option.
        argument.push_back(std::move(*word));
    }
    // The words ran out before the list was closed, so the statement was not read whole and
    // nothing is reported about it.
    return std::nullopt;
}

std::string_view module_name(FullTextModule module) {
    switch (module) {
        case FullTextModule::Fts3:
            return "FTS3";
        case FullTextModule::Fts4:
            return "FTS4";
        case FullTextModule::Fts5:
            return "FTS5";
    }
    return "FTS";
}

std::string describe_content(const FullTextIndex& index) {
    switch (index.content) {
        case FullTextContent::Internal:
            return "it keeps its own text";
        case FullTextContent::External:
            return "its text lives in '" + index.content_table + "'";
        case FullTextContent::Contentless:
            return "it is contentless, and keeps only its terms";
        case FullTextContent::ContentMissing:
            return "its text lived in '" + index.content_table + "', which the database no longer has";
        case FullTextContent::Unopenable:
            return "SQLite cannot open it: " + index.complaint;
    }
    return {};
}

std::vector<FullTextIndex> list_full_text(sqlite3* db) {
    std::vector<std::pair<FullTextIndex, FullTextDeclaration>> found;
    for (CatalogueTable& table : catalogue_tables(db)) {
        if (std::optional<FullTextDeclaration> declared = parse_full_text(table.sql)) {
            FullTextIndex index;
            index.name = std::move(table.name);
            index.module = declared->module;
            // The statement is kept because empty_index runs it again to make an FTS3 or FTS4
            // table anew. It is moved after parsing, when the lexer's view of it is no longer in
            // use.
            index.statement = std::move(table.sql);
            found.emplace_back(std::move(index), std::move(*declared));
        }
    }
    std::vector<FullTextIndex> indexes;
    indexes.reserve(found.size());
    for (auto& [index, declared] : found) {
        // Comes after the loop over the catalogue, since classify runs queries of its own and
        // opens each table found.
        classify(db, index, declared);
        indexes.push_back(std::move(index));
    }
    return indexes;
}

std::optional<std::string> rebuild_index(sqlite3* db, const FullTextIndex& index) {
    const std::string name = quote_identifier(index.name);
    try {
        // Stands inside the try, so an error rolls the index back to its former state before the
        // complaint is returned. An empty result means success.
        Savepoint savepoint(db);
        {
            // One statement reads every row of the content: a table, whose rows compute
            // nothing, may take as long as it takes; a view of the schema is held to the
            // bound of every statement.
            std::optional<UnboundedSteps> unbounded;
            if (!index.content_is_view) {
                unbounded.emplace(db);
            }
            // FTS tables take commands as an insert into a column named like the table itself;
            // 'rebuild' makes the index again from its content.
            execute(db, "INSERT INTO " + name + "(" + name + ") VALUES('rebuild')");
        }
        savepoint.release();
    } catch (const DatabaseError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

bool rebuild_indexes(sqlite3* db, std::vector<FullTextIndex>& indexes) {
    bool any = false;
    for (FullTextIndex& index : indexes) {
        if (!index.rebuildable()) {
            continue;
        }
        // One index that fails does not stop the rest: its error is kept as its complaint. The
        // result is true when at least one was rebuilt.
        if (std::optional<std::string> complaint = rebuild_index(db, index)) {
            index.complaint = std::move(*complaint);
        } else {
            any = true;
        }
    }
    return any;
}

void read_term_streams(sqlite3* db, const FullTextIndex& index, const std::function<void(const TermStream&)>& visit,
                       std::size_t instances_per_pass) {
    // Drops the temporary table on each way out, an exception from the visitor included. It is
    // destroyed after the readers have returned and ended their statements, which would otherwise
    // hold the table. IF EXISTS covers a CREATE that failed.
    struct Dropper {
        sqlite3* db;
        ~Dropper() {
            sqlite3_exec(db, ("DROP TABLE IF EXISTS " + std::string(TERMS_TABLE)).c_str(), nullptr, nullptr, nullptr);
        }
    } dropper{db};
    if (index.module == FullTextModule::Fts5) {
        read_fts5(db, index, visit, instances_per_pass);
    } else {
        read_fts4(db, index, visit);
    }
}

void empty_index(sqlite3* db, const FullTextIndex& index) {
    const std::string name = quote_identifier(index.name);
    Savepoint savepoint(db);
    if (index.module == FullTextModule::Fts5) {
        // FTS5 accepts 'delete-all' for contentless tables and those with external content, not
        // for a table that keeps its own text.
        execute(db, "INSERT INTO " + name + "(" + name + ") VALUES('delete-all')");
    } else {
        // FTS3 and FTS4 have no command that empties an index without its text: it is made
        // again by the statement that made it, which SQLite runs anyway whenever it opens the
        // table, and which was read whole as one CREATE VIRTUAL TABLE of that module.
        if (!parse_full_text(index.statement)) {
            throw DatabaseError("the statement of full-text table '" + index.name + "' cannot be read");
        }
        execute(db, "DROP TABLE " + name);
        execute(db, index.statement);
    }
    savepoint.release();
}

TermSplitter::TermSplitter()
    : m_db(open_connection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY)) {
    // SQLite hands out the FTS5 interface through a bound pointer: the type name "fts5_api_ptr"
    // has to match, and running the query fills in api. An in-memory database is enough for this,
    // as no table is needed.
    fts5_api* api = nullptr;
    StatementHandle query = prepare_statement(m_db.get(), "SELECT fts5(?1)");
    check(m_db.get(), sqlite3_bind_pointer(query.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr));
    step(m_db.get(), query.get());
    void* context = nullptr;
    // The order counts: the interface is checked before it is used, and the tokenizer is made from
    // the context and methods that were just found. It gets no arguments and so works with the
    // defaults of unicode61.
    if (api == nullptr || api->xFindTokenizer(api, "unicode61", &context, &m_methods) != SQLITE_OK ||
        m_methods.xCreate(context, nullptr, 0, &m_tokenizer) != SQLITE_OK) {
        throw DatabaseError("SQLite's unicode61 tokenizer is not at hand");
    }
}

TermSplitter::~TermSplitter() {
    // Runs before the members are destroyed, so the tokenizer is deleted while its connection is
    // still open.
    if (m_tokenizer != nullptr) {
        m_methods.xDelete(m_tokenizer);
    }
}

// Splits and folds text as unicode61 does: "Smith, John" becomes "smith john", the form in which a
// stream holds its terms. SQLite takes the length as an int, so a longer text gives an empty
// result.
std::string TermSplitter::terms_of(std::string_view text) const {
    std::string terms;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return terms;
    }
    m_methods.xTokenize(m_tokenizer, &terms, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                        &collect_token);
    return terms;
}

TermSearch search_term_streams(sqlite3* db, const std::vector<FullTextIndex>& indexes,
                               const std::vector<const PatternSet*>& sets, bool every_row_id) {
    TermSearch search;
    for (const FullTextIndex& index : indexes) {
        // These are left to rebuild_indexes, which makes them again from their content; the search
        // is for those whose terms cannot be renewed that way.
        if (index.rebuildable()) {
            continue;
        }
        struct Found {
            std::size_t rows = 0;
            std::vector<std::int64_t> ids;
            std::vector<RowRange> ranges;
            // Turns false with the first matching stream that has no row id, and then the message
            // says that the rows are not known.
            bool by_row = true;
        };
        // By column, in the order first found.
        std::vector<std::pair<std::string, Found>> columns;
        try {
            read_term_streams(db, index, [&](const TermStream& stream) {
                bool hit = false;
                for (const PatternSet* set : sets) {
                    // may_occur_in is asked before the full search, and after the first hit the
                    // remaining sets are skipped: one match is enough to count the stream.
                    if (!hit && set->may_occur_in(stream.terms)) {
                        set->find(stream.terms, [&](std::size_t, std::size_t) { hit = true; });
                    }
                }
                if (!hit) {
                    return;
                }
                auto column = std::find_if(columns.begin(), columns.end(),
                                           [&](const auto& entry) { return entry.first == stream.column; });
                if (column == columns.end()) {
                    columns.emplace_back(stream.column, Found{});
                    // Adding an entry may move the list in memory, so the iterator is taken anew.
                    column = columns.end() - 1;
                }
                Found& found = column->second;
                found.rows += stream.rows;
                if (!stream.row) {
                    found.by_row = false;
                    return;
                }
                if (found.ids.size() < SHOWN_ROW_IDS) {
                    found.ids.push_back(*stream.row);
                }
                if (every_row_id) {
                    // Joins neighbouring rows: the ids 3, 4, 5 and 9 become the ranges 3 to 5 and
                    // 9 to 9. It needs the ids in ascending order, as read_fts5 delivers them; an
                    // id seen twice in a row adds nothing.
                    if (!found.ranges.empty() && found.ranges.back().last + 1 == *stream.row) {
                        found.ranges.back().last = *stream.row;
                    } else if (found.ranges.empty() || found.ranges.back().last != *stream.row) {
                        found.ranges.push_back(RowRange{*stream.row, *stream.row});
                    }
                }
            });
        } catch (const DatabaseError& error) {
            // What was found before the error is dropped with the local list, so an index is
            // reported either as unreadable or with its complete findings.
            search.unreadable.emplace_back(index.name, error.what());
            continue;
        }
        if (columns.empty()) {
            continue;
        }
        search.indexes_with_findings.push_back(index.name);
        Chain chain;
        chain.forms[0] = encoded::Form::FullTextTerms;
        chain.depth = 1;
        for (auto& [column, found] : columns) {
            // The ranges are moved out here and are empty afterwards; the message below uses just
            // the row count and the sample of ids.
            FindingGroup group{index.name, column, Finding::ReplacedValue, {encoded::Form::FullTextTerms},
                               found.rows, false,  std::move(found.ranges)};
            std::string message = "Table '" + index.name + "', column '" + column + "': ";
            message += found.rows == 1 ? "1 row still holds " : std::to_string(found.rows) + " rows still hold ";
            message += finding_words(Finding::ReplacedValue).phrase;
            message += chain.describe();
            if (found.by_row) {
                message += " (row ids ";
                for (std::size_t i = 0; i < found.ids.size(); ++i) {
                    message += (i == 0 ? "" : ", ") + std::to_string(found.ids[i]);
                }
                // With 12 matching rows the message lists ten ids and ends in ", and 2 more".
                if (found.rows > found.ids.size()) {
                    message += ", and " + std::to_string(found.rows - found.ids.size()) + " more";
                }
                message += ")";
            } else {
                message += " (the index does not tell which rows; " + std::string(module_name(index.module)) +
                           " keeps no positions that can be read, so only a value of one term is found)";
            }
            search.groups.push_back(std::move(group));
            search.warnings.push_back(std::move(message));
        }
    }
    return search;
}

}  // namespace sanitize::audit
