#pragma once
// The leak audit of the copies of one source folder (a server's data.db and history.db). While
// the rules of every copy run, it keeps what they replaced (as hashes, and for a scrub or a
// rules file with their first fakes, or where a copy holds them); afterwards it searches every
// text and blob cell of every table of each copy for the values replaced in any of them, in
// any letter case and inside encoded forms, and for secrets no rule knows (e-mail addresses,
// private keys, URLs with a password, JSON members named as secrets). Findings are logged per
// table, column, kind and form, with row ids, never with a value; a scrub rewrites them in the
// copy. Two folders never share one: they are two customers.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "packages/audit/cell_search.hpp"
#include "packages/audit/searcher.hpp"
#include "packages/database/replaced_values.hpp"
#include "packages/database/rule.hpp"
#include "packages/database/rule_columns.hpp"
#include "support/errors.hpp"
#include "support/replacements.hpp"

namespace sanitize::audit {

struct ScrubOutcome;
struct FullTextIndex;
struct TermSearch;
class TermSplitter;

// Ends a run under --strict when the audit found something; the copy is removed.
class AuditError : public Error {
public:
    explicit AuditError(const std::string& message) : Error("AuditError", message) {}
};

// A cell in which the audit found something.
struct CellAddress {
    std::string table;
    std::string column;
    // The row id, or for a table without row ids the row's position in a scan (from 1).
    std::int64_t row = 0;
    bool by_position = false;
};

// Row ids from `first` to `last`, both included.
struct RowRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    friend bool operator==(const RowRange&, const RowRange&) = default;
};

// What one warning is about: a table, a column, a kind and the forms the value was found in,
// and the rows.
struct FindingGroup {
    std::string table;
    std::string column;
    Finding kind = Finding::ReplacedValue;
    // The innermost first, as the warning names them.
    std::vector<encoded::Form> forms;
    std::size_t rows = 0;
    // A table without row ids has its rows numbered in scan order, from 1.
    bool by_position = false;
    // Every row, as sorted ranges that neither touch nor overlap (with
    // InspectOptions::every_row_id; else none).
    std::vector<RowRange> row_ids;
};

struct AuditResult {
    // Warnings: one per table, column, kind and form.
    std::size_t findings = 0;
    // Their texts, in the order logged, and what each is about.
    std::vector<std::string> warnings;
    std::vector<FindingGroup> groups;
    // Tables outside the registry that hold rows (sqlite_stat1 aside), in catalogue order.
    std::vector<std::string> unregistered_with_rows;
    // Every cell with a finding, in table order (with InspectOptions::collect_cells).
    std::vector<CellAddress> cells;
    // Columns that rules write and their tables lack, in the order the rules ran: whatever
    // those columns hold was never replaced, found or not.
    std::vector<MissingColumn> missing_columns;
    bool clean() const { return findings == 0 && unregistered_with_rows.empty() && missing_columns.empty(); }
};

// Logs the findings of a search made without logging them (InspectOptions::log_findings).
void log_findings(const AuditResult& result);

struct InspectOptions {
    // Threads that search, the calling one included; 0 means one per core.
    unsigned threads = 0;
    // About this many rows of a table make one piece of work that one thread searches.
    std::size_t rows_per_unit = 20000;
    // Whether the cells with findings are listed in the result.
    bool collect_cells = false;
    // Whether the findings are logged as warnings (else they are only counted).
    bool log_findings = true;
    // Whether each finding keeps the id of every row (the warning shows ten).
    bool every_row_id = false;
    // The rule of a table, by name, as the run's registry has it: only a column its rule writes
    // may hold a value a rule wrote, and a table without a rule that holds rows is reported.
    // Without it, no table has a rule.
    std::function<const RuleDeclaration*(std::string_view)> rules;
};

class LeakAudit final : public ReplacedValues {
public:
    // With `keep_replacements`, the values the rules replaced are kept with their fakes, for
    // a scrub of what the search finds.
    // `inflate_limits`: what the compressed streams of one cell may inflate to; what lies
    // beyond is a finding of its own.
    // `fakes_from_copy`: the fakes the rules wrote whole in cells are read back from the
    // copy that holds them (which must stay until the last fake is asked for) instead of kept;
    // only once the first search has begun are they known.
    // Without `searching`, only the fakes are kept (for a rules file in a run without the
    // audit): nothing may be searched.
    explicit LeakAudit(bool keep_replacements = false, const encoded::Limits& inflate_limits = {},
                       bool fakes_from_copy = false, bool searching = true);
    ~LeakAudit() override;
    LeakAudit(const LeakAudit&) = delete;
    LeakAudit& operator=(const LeakAudit&) = delete;
    // With fakes read from the copy: where they stand is written to `path` (made here,
    // owner-only) while the rules run, and read back when the first of them is asked for. The
    // file is the caller's to remove, once the audit is done with it.
    void keep_places_in(const std::filesystem::path& path);
    // The rules of the copy at `work_path` run from now on: the fakes they leave in its cells
    // are read from there. Before the first search.
    void begin_copy(const std::string& work_path);
    void note_replaced(std::string_view original, std::string_view replacement) override;
    void note_other_spelling(std::string_view original, std::string_view fake) override;
    void note_replaced_at(const CellPlace& place, std::string_view original, std::string_view replacement) override;
    void note_other_spelling_at(const CellPlace& place, std::string_view original, std::string_view fake) override;
    // Kept by its number where the fakes of cells are read from the copy: such a fake is read
    // from `fakes` when it is asked for.
    void note_replaced_numbered(const std::shared_ptr<const NumberedFakes>& fakes, std::uint64_t number,
                                std::string_view original, std::string_view replacement) override;
    std::optional<std::string> fake_for(std::string_view original) const override;
    // Searches every table of the finished copy at `path` (committed: it is read on
    // connections of its own, one per thread) and logs what it finds.
    AuditResult inspect(const std::string& path, const InspectOptions& options = {});
    // inspect() in two halves: begin() starts the search on the other cores and returns at
    // once, so that the caller can do other work that only reads the file meanwhile;
    // finish() searches along on the calling thread, waits for the rest and logs. Nothing
    // may be noted after begin().
    void begin(const std::string& path, const InspectOptions& options = {});
    AuditResult finish();
    // Ends a search begun and not finished, waiting for its jobs: they read a copy about to
    // go. Never raises.
    void stop_searching() noexcept;
    // Whether a search has begun: from then on what the rules replaced is known.
    bool searched_once() const { return m_sealed; }
    // Rewrites every finding of `found` (searched with collect_cells) in the committed copy at
    // `path`, which nothing else has open. Needs the replacements kept.
    // What the scrub writes is known to every later search of this audit, and each fake it
    // gives a value is that value's fake from now on, in every copy and line of the log.
    ScrubOutcome scrub(const std::string& path, const AuditResult& found);
    // From now on each value noted is kept in the form it takes in the terms of a full-text
    // index too: for a copy with an index that cannot be built anew from its text. Before the
    // rules of any copy of the folder run.
    void keep_term_forms();
    // Searches the terms of those of `indexes` that cannot be built anew, in the copy at
    // `path`, for the values noted; once a search has begun.
    TermSearch search_terms(const std::string& path, const std::vector<FullTextIndex>& indexes,
                            bool every_row_id) const;
    // A text (a line of the log) with every finding in it given its fake, as a scrub gives it
    // in a cell: a value that a rule or a scrub replaced the same fake; the text as it is
    // without kept replacements. Only once the search has begun.
    std::string with_fakes(std::string_view text);
    // The kept replacements (empty unless asked for); complete once the search has begun.
    const Replacements& replacements() const { return m_replacements; }
    // Set before begin(): finish() calls it now and then, on its own thread, with the rows
    // searched so far and the rows of all tables.
    using ProgressReport = std::function<void(std::uint64_t searched, std::uint64_t total)>;
    void report_progress(ProgressReport report) { m_report = std::move(report); }

    // The state of a running search; defined where the search runs.
    struct Inspection;

private:
    // A fake that its rule keeps numbered.
    struct Numbered {
        const std::shared_ptr<const NumberedFakes>& fakes;
        std::uint64_t number = 0;
    };
    void note(const CellPlace* place, std::string_view original, std::string_view replacement,
              const Numbered* numbered = nullptr);
    void note_spelling(const CellPlace* place, std::string_view original, std::string_view fake);
    // With the lock held.
    void add_term_form(std::string_view value);
    void remember(std::string_view original, std::string_view fake, const CellPlace* place,
                  const Numbered* numbered = nullptr);
    std::optional<std::uint16_t> spot_of(const CellPlace& place);
    std::optional<std::uint16_t> spot_of(const std::shared_ptr<const NumberedFakes>& fakes);
    std::optional<std::string> read_fake(const Replacements::Place& place) const;
    std::optional<std::string> read_fake_once(const Replacements::Place& place) const;
    // The fake the store holds for what a finding found; for a secret no rule replaced, a new
    // one, kept from now on.
    std::optional<std::string> fake_of_finding(Finding kind, std::string_view found);
    // Adds a replaced value to what the search looks for, when there is a search.
    void add_original(std::string_view original);
    void seal_sets();
    Searched searched() const;

    // A column of a table of one copy whose cells hold fakes, and how a fake is spelled from a
    // cell.
    struct Spot {
        std::size_t copy = 0;
        std::string table;
        std::string column;
        std::string (*spelling)(std::string_view cell) = nullptr;
        // Or the fakes of a rule, read by their numbers in place of rows.
        std::shared_ptr<const NumberedFakes> numbered;
    };

    mutable std::mutex m_mutex;
    std::atomic<bool> m_sealed{false};
    // Every replaced value, in each form it may take in a cell.
    PatternSet m_originals;
    // Every value the rules wrote, to tell a replaced value inside a fake from a leak.
    PatternSet m_written;
    // Values the rules wrote that are too short for a pattern set, in lower case.
    std::unordered_set<std::string> m_short_written;
    // What the detectors would report inside the values the rules wrote.
    PatternSet m_generated;
    // The replaced values as the terms of a full-text index (with keep_term_forms()).
    PatternSet m_terms;
    std::unique_ptr<TermSplitter> m_splitter;
    bool m_keep_replacements;
    bool m_fakes_from_copy;
    bool m_searching;
    Replacements m_replacements;
    std::vector<Spot> m_spots;
    std::size_t m_last_spot = 0;
    // The copies whose rules ran, the one whose rules run now, whether the fakes are read from
    // them (once the first search has begun), and those read so far.
    std::vector<std::string> m_copies;
    std::size_t m_current_copy = 0;
    bool m_reading_places = false;
    mutable std::mutex m_read_mutex;
    mutable std::map<std::pair<std::uint16_t, std::int64_t>, std::optional<std::string>> m_read_fakes;
    // What each scrub wrote in place of findings; each sealed once its scrub is done.
    std::vector<std::unique_ptr<PatternSet>> m_scrubbed;
    encoded::Limits m_inflate_limits;
    std::unique_ptr<Inspection> m_inspection;
    ProgressReport m_report;
};

// The forms a text takes inside JSON string literals, other than itself: every character
// outside ASCII as \uXXXX (lower and upper case digits), the slash written as \/, and only
// the quotation mark, backslash and control characters escaped.
std::vector<std::string> json_escaped_forms(std::string_view text);

}  // namespace sanitize::audit
