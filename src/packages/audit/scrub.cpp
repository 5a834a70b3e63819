#include "packages/audit/scrub.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "loggers.hpp"
#include "packages/audit/connection.hpp"
#include "packages/audit/forms/encoded_forms.hpp"
#include "packages/data_generators/fake_email.hpp"
#include "packages/data_generators/private_keys.hpp"
#include "packages/data_generators/text_like.hpp"
#include "packages/database/raw_reading.hpp"
#include "packages/database/scan_guard.hpp"
#include "packages/database/sqlite.hpp"
#include "packages/database/table_layout.hpp"
#include "support/log.hpp"

#include "support/utf8.hpp"

namespace sanitize::audit {
namespace {

// Whether the statement that just failed was refused by the table (a constraint, a trigger's
// RAISE, a value of the wrong kind or size): the cell stays, and the audit reports it. A full
// disk or a failing file ends the scrub instead, whose transaction SQLite may have rolled
// back already.
bool refused_by_the_table(sqlite3* db) {
    switch (sqlite3_errcode(db)) {
        case SQLITE_ERROR:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return in_transaction(db);
        default:
            return false;
    }
}

using log::AUDIT;

// The text of a JSON member as it stands between its quotation marks, replaced: escapes are
// read first, so that the new text has as many characters as the old one had.
std::string random_member_text(std::string_view written) {
    std::string decoded;
    if (written.find('\\') != std::string_view::npos) {
        encoded::decode_text_forms(written, false, [&](encoded::Decoded& d) {
            if (d.form == encoded::Form::JsonEscape) {
                decoded = std::move(d.bytes);
            }
        });
    }
    const std::string_view original = decoded.empty() ? written : std::string_view(decoded);
    // A short text may come out as it was ("-" for "-"), which would then pass for the
    // scrub's own: it is drawn again.
    std::string text = generate_text_like(original);
    for (int attempt = 0; attempt < 16 && text == original; ++attempt) {
        text = generate_text_like(original);
    }
    return text;
}

// "user:password@" (of scheme://user:password@host) with user and password replaced by
// random texts of their lengths and kinds of characters.
std::string url_with_fake_credentials(std::string_view credentials) {
    const std::size_t at = credentials.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(credentials);
    }
    const std::size_t colon = credentials.find(':');
    std::string out;
    if (colon == std::string_view::npos || colon > at) {
        out += generate_text_like(credentials.substr(0, at));
    } else {
        out += generate_text_like(credentials.substr(0, colon));
        out += ':';
        out += generate_text_like(credentials.substr(colon + 1, at - colon - 1));
    }
    out += credentials.substr(at);
    return out;
}

}  // namespace

std::optional<std::string> scrub_fake(Finding kind, std::string_view found) {
    switch (kind) {
        case Finding::ReplacedValue:
            return std::nullopt;
        case Finding::Email:
            return run_fake_emails().fake_for(found);
        case Finding::PrivateKey:
            return generate_private_key_like(found);
        case Finding::UrlWithPassword:
            return url_with_fake_credentials(found);
        case Finding::SecretMember:
        case Finding::UrlCredential:
            return random_member_text(found);
        case Finding::Unsearched:
            return std::nullopt;
    }
    return std::nullopt;
}

ScrubFakes fakes_of(const Replacements& replacements) {
    return [&replacements](Finding kind, std::string_view found) {
        return kind == Finding::ReplacedValue ? replacements.fake_for(found) : scrub_fake(kind, found);
    };
}

CellRewrite rewrite_cell(const Searched& sets, const ScrubFakes& fakes, std::string_view cell, bool is_blob,
                         const ScrubbedSink& scrubbed) {
    CellRewrite result;
    CellWalk walk(sets, [&](Finding kind, std::string_view found) {
        std::optional<std::string> text = fakes(kind, found);
        if (text && scrubbed) {
            scrubbed(*text);
        }
        return text;
    });
    std::vector<Edit> edits = walk.edits(cell, is_blob);
    result.complete = walk.complete();
    // A blob that is a whole text is rewritten as one; elsewhere in a blob only what keeps its
    // length, a whole stream or UTF-16 text, or a value that is the whole blob (a key's DER).
    const bool as_text = !is_blob || encoded::reads_as_text(cell);
    std::vector<Edit> kept;
    for (Edit& edit : edits) {
        if (as_text || edit.whole_blob || edit.text.size() == edit.end - edit.start ||
            (edit.direct && edit.start == 0 && edit.end == cell.size())) {
            for (const auto& found : edit.found) {
                if (std::find(result.kinds.begin(), result.kinds.end(), found.first) == result.kinds.end()) {
                    result.kinds.push_back(found.first);
                }
            }
            kept.push_back(std::move(edit));
        } else {
            result.complete = false;
        }
    }
    if (!kept.empty()) {
        result.bytes = apply_cell_edits(cell, kept);
        result.changed = result.bytes != cell;
    }
    return result;
}

}  // namespace sanitize::audit

namespace sanitize::audit {
namespace {

// A full-text table, whose rows live in its shadow tables.
struct FullText {
    std::string name;
    bool fts5 = false;
    std::vector<std::string> columns;
};

std::vector<FullText> full_text_tables(sqlite3* db) {
    std::vector<FullText> tables;
    for (const CatalogueTable& entry : catalogue_tables(db)) {
        const std::string& name = entry.name;
        const std::string statement = utf8::ascii_lower(entry.sql);
        const std::size_t using_at = statement.find(" using ");
        if (!statement.starts_with("create virtual") || using_at == std::string::npos) {
            continue;
        }
        std::string_view module = std::string_view(statement).substr(using_at + 7);
        module.remove_prefix(std::min(module.find_first_not_of(' '), module.size()));
        if (!module.starts_with("fts3") && !module.starts_with("fts4") && !module.starts_with("fts5")) {
            continue;
        }
        tables.push_back(FullText{name, module.starts_with("fts5"), {}});
    }
    for (FullText& table : tables) {
        table.columns = table_columns(db, table.name, false);
    }
    return tables;
}

// The full-text table that a shadow table belongs to, and whether it is the one that holds
// the rows' text.
const FullText* owner_of(const std::vector<FullText>& tables, const std::string& shadow, bool& content) {
    for (const FullText& table : tables) {
        if (!shadow.starts_with(table.name + "_")) {
            continue;
        }
        const std::string suffix = shadow.substr(table.name.size() + 1);
        static const std::set<std::string> FTS3 = {"content", "segments", "segdir", "docsize", "stat"};
        static const std::set<std::string> FTS5 = {"content", "data", "idx", "docsize", "config"};
        if ((table.fts5 ? FTS5 : FTS3).contains(suffix)) {
            content = suffix == "content";
            return &table;
        }
    }
    return nullptr;
}

// The full-text column that a column of its content table holds: "c<N>" or "c<N><name>".
std::optional<std::string> full_text_column(const FullText& table, const std::string& content_column) {
    if (content_column.size() < 2 || content_column[0] != 'c') {
        return std::nullopt;
    }
    std::size_t n = 0;
    std::size_t i = 1;
    for (; i < content_column.size() && content_column[i] >= '0' && content_column[i] <= '9' && i < 6; ++i) {
        n = n * 10 + static_cast<std::size_t>(content_column[i] - '0');
    }
    if (i == 1 || n >= table.columns.size()) {
        return std::nullopt;
    }
    return table.columns[n];
}

struct Cell {
    int type = SQLITE_NULL;
    std::string bytes;
    std::int64_t integer = 0;
    double real = 0;
};

Cell read_cell(sqlite3_stmt* statement, int index) {
    Cell cell;
    cell.type = sqlite3_column_type(statement, index);
    if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
        cell.bytes = cell_bytes(statement, index);
    } else if (cell.type == SQLITE_INTEGER) {
        cell.integer = sqlite3_column_int64(statement, index);
    } else if (cell.type == SQLITE_FLOAT) {
        cell.real = sqlite3_column_double(statement, index);
    }
    return cell;
}

void bind_cell(sqlite3* db, sqlite3_stmt* statement, int index, int type, const std::string& bytes) {
    const int rc =
        type == SQLITE_TEXT
            ? sqlite3_bind_text64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
            : sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    check(db, rc);
}

class CopyScrub {
public:
    CopyScrub(sqlite3* db, const Searched& sets, const ScrubFakes& fakes, const ScrubbedSink& scrubbed)
        : m_db(db), m_sets(sets), m_fakes(fakes), m_scrubbed(scrubbed) {}

    // Reads one cell by row id from `from`, and writes its rewrite into `to` (a full-text
    // table and its column, or the same table).
    void by_row_id(const std::string& from, const std::string& from_column, const std::string& to,
                   const std::string& to_column, std::int64_t row) {
        StatementHandle select = prepare_statement(
            m_db, "SELECT " + quote_identifier(from_column) + " FROM " + quote_identifier(from) + " WHERE rowid = ?");
        check(m_db, sqlite3_bind_int64(select.get(), 1, row));
        if (!step(m_db, select.get())) {
            ++m_outcome.incomplete[{to, to_column}];
            return;
        }
        const Cell cell = read_cell(select.get(), 0);
        select.reset();
        write(cell, to, to_column, "rowid = ?",
              [&](sqlite3_stmt* update, int index) { check(m_db, sqlite3_bind_int64(update, index, row)); });
    }

    // Rewrites the cells at the given positions of a table without row ids, through its
    // primary key.
    void by_position(const std::string& table, const std::map<std::int64_t, std::set<std::string>>& positions) {
        std::vector<std::string> key;
        {
            StatementHandle info =
                prepare_statement(m_db, "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk");
            sqlite3_bind_text(info.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
            while (step(m_db, info.get())) {
                key.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0)));
            }
        }
        if (key.empty()) {
            for (const auto& [position, columns] : positions) {
                for (const std::string& column : columns) {
                    ++m_outcome.incomplete[{table, column}];
                }
            }
            return;
        }
        struct Pending {
            std::vector<Cell> key;
            std::string column;
            Cell cell;
        };
        std::vector<Pending> pending;
        {
            StatementHandle rows =
                prepare_statement(m_db, "SELECT " + stored_columns(m_db, table) + " FROM " + quote_identifier(table));
            const int count = sqlite3_column_count(rows.get());
            std::int64_t position = 0;
            ScanGuard guard(m_db, table);
            while (step(m_db, rows.get())) {
                guard.row();
                const auto wanted = positions.find(++position);
                if (wanted == positions.end()) {
                    continue;
                }
                std::vector<Cell> key_values(key.size());
                std::vector<std::pair<std::string, Cell>> cells;
                for (int c = 0; c < count; ++c) {
                    const std::string name = sqlite3_column_name(rows.get(), c);
                    for (std::size_t k = 0; k < key.size(); ++k) {
                        if (key[k] == name) {
                            key_values[k] = read_cell(rows.get(), c);
                        }
                    }
                    if (wanted->second.contains(name)) {
                        cells.emplace_back(name, read_cell(rows.get(), c));
                    }
                }
                for (auto& [name, cell] : cells) {
                    pending.push_back(Pending{key_values, name, std::move(cell)});
                }
            }
        }
        std::string where;
        for (std::size_t k = 0; k < key.size(); ++k) {
            where += (k == 0 ? "" : " AND ") + quote_identifier(key[k]) + " IS ?";
        }
        for (const Pending& item : pending) {
            write(item.cell, table, item.column, where, [&](sqlite3_stmt* update, int index) {
                for (std::size_t k = 0; k < item.key.size(); ++k) {
                    const Cell& value = item.key[k];
                    const int at = index + static_cast<int>(k);
                    if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB) {
                        bind_cell(m_db, update, at, value.type, value.bytes);
                    } else if (value.type == SQLITE_INTEGER) {
                        check(m_db, sqlite3_bind_int64(update, at, value.integer));
                    } else if (value.type == SQLITE_FLOAT) {
                        check(m_db, sqlite3_bind_double(update, at, value.real));
                    } else {
                        check(m_db, sqlite3_bind_null(update, at));
                    }
                }
            });
        }
    }

    // Builds a full-text table's index anew from its rows, so no old term stays in it.
    void rebuild(const std::string& table) {
        const std::string name = quote_identifier(table);
        try {
            execute(m_db, "INSERT INTO " + name + "(" + name + ") VALUES('rebuild')");
            execute(m_db, "INSERT INTO " + name + "(" + name + ") VALUES('optimize')");
        } catch (const DatabaseError&) {
            if (!refused_by_the_table(m_db)) {
                throw;
            }
            ++m_outcome.incomplete[{table, "(full-text index)"}];  // a table without its own rows
        }
    }

    ScrubOutcome& outcome() { return m_outcome; }

private:
    template <typename BindWhere>
    void write(const Cell& cell, const std::string& table, const std::string& column, const std::string& where,
               BindWhere&& bind_where) {
        if (cell.type != SQLITE_TEXT && cell.type != SQLITE_BLOB) {
            return;
        }
        CellRewrite rewrite = rewrite_cell(m_sets, m_fakes, cell.bytes, cell.type == SQLITE_BLOB, m_scrubbed);
        if (!rewrite.complete) {
            ++m_outcome.incomplete[{table, column}];
        }
        if (!rewrite.changed) {
            return;
        }
        StatementHandle update = prepare_statement(
            m_db, "UPDATE " + quote_identifier(table) + " SET " + quote_identifier(column) + " = ? WHERE " + where);
        bind_cell(m_db, update.get(), 1, cell.type, rewrite.bytes);
        bind_where(update.get(), 2);
        try {
            step(m_db, update.get());
        } catch (const DatabaseError&) {
            if (!refused_by_the_table(m_db)) {
                throw;
            }
            ++m_outcome.incomplete[{table, column}];
            return;
        }
        for (Finding kind : rewrite.kinds) {
            ++m_outcome.scrubbed[{table, column, kind}];
        }
    }

    sqlite3* m_db;
    const Searched& m_sets;
    const ScrubFakes& m_fakes;
    const ScrubbedSink& m_scrubbed;
    ScrubOutcome m_outcome;
};

}  // namespace

// A rewritten cell leaves its old pages free (zeroed): a copy of large rewritten cells would
// be about twice its size. When more than a tenth of its pages are free, it is compacted
// again, through memory: what it holds now is sanitized.
void compact_when_freed(sqlite3* db) {
    const auto number = [db](const char* sql) -> std::int64_t {
        StatementHandle statement = prepare_statement(db, sql);
        return step(db, statement.get()) ? sqlite3_column_int64(statement.get(), 0) : 0;
    };
    const std::int64_t pages = number("PRAGMA page_count");
    const std::int64_t free = number("PRAGMA freelist_count");
    if (free * 10 > pages) {
        execute(db, "PRAGMA temp_store = MEMORY");
        const UnboundedSteps copying(db);
        execute(db, "VACUUM");
    }
}

ScrubOutcome scrub_cells(const std::string& path, const std::vector<CellAddress>& cells, const Searched& sets,
                         const ScrubFakes& fakes, const ScrubbedSink& scrubbed) {
    if (cells.empty()) {
        return {};
    }
    Connection connection = open_for_writing(path);
    sqlite3* db = connection.get();
    // Every rewrite or none: a failure on the way leaves the copy as the audit found it.
    Transaction transaction(db, TransactionKind::Immediate);
    CopyScrub scrub(db, sets, fakes, scrubbed);
    const std::vector<FullText> full_text = full_text_tables(db);
    std::set<std::string> rebuilt;
    std::map<std::string, std::map<std::int64_t, std::set<std::string>>> by_position;
    for (const CellAddress& cell : cells) {
        bool content = false;
        if (const FullText* owner = owner_of(full_text, cell.table, content)) {
            if (content) {
                if (const auto column = full_text_column(*owner, cell.column)) {
                    scrub.by_row_id(cell.table, cell.column, owner->name, *column, cell.row);
                }
            }
            rebuilt.insert(owner->name);
        } else if (cell.by_position) {
            by_position[cell.table][cell.row].insert(cell.column);
        } else {
            scrub.by_row_id(cell.table, cell.column, cell.table, cell.column, cell.row);
        }
    }
    for (const auto& [table, positions] : by_position) {
        scrub.by_position(table, positions);
    }
    for (const std::string& table : rebuilt) {
        scrub.rebuild(table);
    }
    transaction.commit();
    compact_when_freed(db);
    for (const auto& [where, count] : scrub.outcome().scrubbed) {
        const auto& [table, column, kind] = where;
        std::string message = "Scrubbed " + std::to_string(count);
        message += count == 1 ? " cell" : " cells";
        message += " of table '";
        message += table;
        message += "', column '";
        message += column;
        message += "' that held ";
        message += finding_words(kind).phrase;
        AUDIT.info(message);
    }
    for (const auto& [where, count] : scrub.outcome().incomplete) {
        AUDIT.warning("Table '" + where.first + "', column '" + where.second + "': " + std::to_string(count) +
                      (count == 1 ? " cell" : " cells") +
                      " could not be scrubbed whole (a blob that is no text, where a fake of another length does "
                      "not fit, or a change the table refused)");
    }
    return std::move(scrub.outcome());
}

}  // namespace sanitize::audit
