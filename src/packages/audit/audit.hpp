#pragma once
// The leak audit of a finished copy. While the rules run, it keeps what they replaced (as
// hashes); afterwards it searches every text and blob cell of every table for those values,
// and every text cell for secrets no rule knows (e-mail addresses, private keys, URLs with a
// password). Findings are logged per table, column and kind, with row ids, never with a
// value. It also clears SQLite's own samples of indexed values.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/audit/originals.hpp"
#include "packages/audit/searcher.hpp"
#include "packages/database/sqlite.hpp"
#include "support/errors.hpp"

namespace sanitize::audit {

// Ends a run under --strict when the audit found something; the copy is removed.
class AuditError : public Error {
public:
    explicit AuditError(const std::string& message) : Error("AuditError", message) {}
};

// Deletes every row of sqlite_stat4 and sqlite_stat3 (the tables stay): their samples are raw
// copies of indexed values. Logs how many rows went, when any did.
void clear_index_samples(Cursor& cursor);

struct AuditResult {
    // Warnings logged: one per table, column and kind.
    std::size_t findings = 0;
    // Their texts, in the order logged.
    std::vector<std::string> warnings;
    // Tables outside the registry that hold rows (sqlite_stat1 aside), in catalogue order.
    std::vector<std::string> unregistered_with_rows;
    bool clean() const { return findings == 0 && unregistered_with_rows.empty(); }
};

struct InspectOptions {
    // Threads that search, the calling one included; 0 means one per core.
    unsigned threads = 0;
    // About this many rows of a table make one piece of work that one thread searches.
    std::size_t rows_per_unit = 20000;
};

class LeakAudit final : public OriginalsSink {
public:
    LeakAudit();
    ~LeakAudit() override;
    LeakAudit(const LeakAudit&) = delete;
    LeakAudit& operator=(const LeakAudit&) = delete;
    void note_replaced(std::string_view original, std::string_view replacement) override;
    // Searches every table of the finished copy at `path` (committed: it is read on
    // connections of its own, one per thread) and logs what it finds.
    AuditResult inspect(const std::string& path, const InspectOptions& options = {});
    // inspect() in two halves: begin() starts the search on the other cores and returns at
    // once, so that the caller can do other work that only reads the file meanwhile;
    // finish() searches along on the calling thread, waits for the rest and logs. Nothing
    // may be noted after begin().
    void begin(const std::string& path, const InspectOptions& options = {});
    AuditResult finish();
    // Set before begin(): finish() calls it now and then, on its own thread, with the rows
    // searched so far and the rows of all tables.
    using ProgressReport = std::function<void(std::uint64_t searched, std::uint64_t total)>;
    void report_progress(ProgressReport report) { m_report = std::move(report); }

    // The state of a running search; defined where the search runs.
    struct Inspection;

private:
    void seal_sets();

    std::mutex m_mutex;
    // Every replaced value, in each form it may take in a cell.
    PatternSet m_originals;
    // Every value the rules wrote, to tell a replaced value inside a fake from a leak.
    PatternSet m_written;
    // What the detectors would report inside the values the rules wrote.
    PatternSet m_generated;
    std::unique_ptr<Inspection> m_inspection;
    ProgressReport m_report;
};

// The forms a text takes inside JSON string literals, other than itself: every character
// outside ASCII as \uXXXX (lower and upper case digits), the slash written as \/, and only
// the quotation mark, backslash and control characters escaped.
std::vector<std::string> json_escaped_forms(std::string_view text);

}  // namespace sanitize::audit
