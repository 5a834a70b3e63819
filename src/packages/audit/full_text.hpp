#pragma once
// The full-text indexes of a copy (SQLite's FTS3, FTS4 and FTS5 tables). An index keeps the
// terms of the text it was given, each term after the first of a page as the length of the
// prefix it shares with the one before and its tail: a replaced value stays in it, split into
// pieces that no search of the bytes can see. An index whose text lives in a table is built
// anew from that table once the rules (and a scrub) have rewritten it; one that keeps no text
// of its own (contentless, its table gone, its tokenizer not in this build) cannot be: its
// terms are read back in order of position, searched, and the index emptied where needed.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/searcher.hpp"
#include "packages/database/sqlite_handles.hpp"

namespace sanitize::audit {

enum class FullTextModule { Fts3, Fts4, Fts5 };

// Where an index's text lives.
enum class FullTextContent {
    Internal,        // in its own content table, which the scrub rewrites through the index
    External,        // in a table or view of the database (content=...)
    Contentless,     // nowhere (content=''): only the terms are kept
    ContentMissing,  // in a table the database no longer has
    Unopenable,      // unknown: SQLite cannot open the index (a tokenizer this build lacks, damage)
};

// What a CREATE VIRTUAL TABLE statement of a full-text table declares.
struct FullTextDeclaration {
    FullTextModule module = FullTextModule::Fts5;
    // The content option as declared, unquoted ("" for a contentless index); none without.
    std::optional<std::string> content;
};

// The declaration of a full-text table, from its statement in sqlite_master; none for a
// statement that is no CREATE VIRTUAL TABLE of one of the full-text modules, or that cannot
// be read whole.
std::optional<FullTextDeclaration> parse_full_text(std::string_view statement);

struct FullTextIndex {
    std::string name;
    FullTextModule module = FullTextModule::Fts5;
    FullTextContent content = FullTextContent::Internal;
    // The content table or view, as declared (External and ContentMissing).
    std::string content_table;
    bool content_is_view = false;
    // The index's columns, in order.
    std::vector<std::string> columns;
    // Why SQLite cannot open it (Unopenable), or why a rebuild failed.
    std::string complaint;
    // The statement that made it, to make it again empty (FTS3 and FTS4 have no command that
    // empties a contentless index).
    std::string statement;
    bool rebuildable() const {
        return complaint.empty() && (content == FullTextContent::Internal || content == FullTextContent::External);
    }
};

// The full-text tables of the database, in catalogue order, each with where its text lives.
std::vector<FullTextIndex> list_full_text(sqlite3* db);

// "FTS5", "FTS4", "FTS3".
std::string_view module_name(FullTextModule module);
// What the WARNING lines say of where an index's text lives: "it is contentless".
std::string describe_content(const FullTextIndex& index);

// Builds the index anew from where its text lives, inside a savepoint: on failure the index
// stays as it was and SQLite's complaint is returned.
std::optional<std::string> rebuild_index(sqlite3* db, const FullTextIndex& index);

// Builds every rebuildable index anew; one that fails gets its complaint and counts as one
// that cannot be rebuilt. Returns whether any index was rebuilt.
bool rebuild_indexes(sqlite3* db, std::vector<FullTextIndex>& indexes);

// The terms of one column of one row, in order of position, joined by one space. FTS4 keeps
// no positions that can be read back: each of its terms is a stream of its own, with the
// number of rows that hold it.
struct TermStream {
    std::string column;
    std::string terms;
    // The row id; none where the index does not tell (FTS4).
    std::optional<std::int64_t> row;
    std::size_t rows = 1;
};

// The instances of terms that one reading of an FTS5 index keeps to sort, at most: 24 bytes
// each, so that the terms of a large index are read in several passes over ranges of its rows
// rather than held at once.
inline constexpr std::size_t INSTANCES_PER_PASS = std::size_t{1} << 22;

// Calls visit for every term stream of the index, row after row. Raises DatabaseError when the
// index cannot be read (its shadow tables damaged, its tokenizer not in this build).
void read_term_streams(sqlite3* db, const FullTextIndex& index, const std::function<void(const TermStream&)>& visit,
                       std::size_t instances_per_pass = INSTANCES_PER_PASS);

// Empties the index, whatever its module. Raises DatabaseError.
void empty_index(sqlite3* db, const FullTextIndex& index);

// Splits a text into terms as SQLite's unicode61 tokenizer does by default (letters in lower
// case, diacritics removed, split at whatever is no letter or digit), joined by one space: the
// form a value takes in a term stream.
class TermSplitter {
public:
    TermSplitter();
    ~TermSplitter();
    TermSplitter(const TermSplitter&) = delete;
    TermSplitter& operator=(const TermSplitter&) = delete;
    std::string terms_of(std::string_view text) const;

private:
    Connection m_db;
    fts5_tokenizer m_methods{};
    Fts5Tokenizer* m_tokenizer = nullptr;
};

// What the search of the term streams found.
struct TermSearch {
    // One group per index, column and form, as the audit reports them.
    std::vector<FindingGroup> groups;
    std::vector<std::string> warnings;
    // The indexes with a finding, in catalogue order.
    std::vector<std::string> indexes_with_findings;
    // The indexes that cannot be read, with SQLite's complaint.
    std::vector<std::pair<std::string, std::string>> unreadable;
};

// Searches the term streams of every index that cannot be rebuilt for the patterns of the
// given sets (sealed).
TermSearch search_term_streams(sqlite3* db, const std::vector<FullTextIndex>& indexes,
                               const std::vector<const PatternSet*>& sets, bool every_row_id);

}  // namespace sanitize::audit
