#pragma once
// A one-line display of the work on a long database, for a person watching a terminal: the
// database, the step it is in (copying, a table being read, the audit, compaction, syncing),
// how far that step has got and the rate. It is drawn on standard error at most ten times a
// second, erased before every log line and at the end of each database, so the terminal keeps
// exactly the log lines. It never reaches the log file. Within a step the count never goes
// backwards. Off unless switched on; then the row loop pays one test of a flag per row.
// Only the thread that runs the databases calls it.
#include <cstdint>
#include <string>
#include <string_view>

namespace sanitize::progress {

// What a step counts: rows, bytes, or nothing (the elapsed time is shown instead).
enum class Unit { Rows, Bytes, None };

namespace detail {
inline bool g_enabled = false;
void advance();
}  // namespace detail

// Switches the display on (standard error is a terminal and the user did not refuse it).
void enable(bool on);
inline bool enabled() {
    return detail::g_enabled;
}

// A database starts: its name leads the line.
void begin_database(std::string_view name);
// A step of the database starts, with `total` units to do (0 when unknown). Once the
// database has been on the screen, a new step shows at once.
void begin_step(std::string_view label, Unit unit, std::uint64_t total = 0);
// The step has done `done` units of `total`. A smaller `done` than before is kept at the
// larger one, so the count never goes backwards.
void update(std::uint64_t done, std::uint64_t total);
// One more row read. Costs a flag test when the display is off.
inline void row_done() {
    if (detail::g_enabled) {
        detail::advance();
    }
}
// Nothing counted, but time passed (a wait): redraws when an update is due.
void tick();
// Whether an update would be drawn now: lets a caller skip measuring what would not be shown.
bool due();
// The database is done: the line goes away.
void end_database();
// Takes the line off the terminal (before a log line is written); the next update redraws it.
void erase();

// The display line for the given figures, cut to `columns` - 1 characters so it never wraps.
// Rows: "db: table 1,234/5,000 rows (24%), 812 rows/s"; bytes: "db: copying 12.0 MB/1.5 GB
// (0%), 80.0 MB/s"; no unit: "db: syncing, 3 s".
std::string format_line(std::string_view database, std::string_view label, Unit unit, std::uint64_t done,
                        std::uint64_t total, double seconds, int columns);
// The rows form with its rate given.
std::string format_line(std::string_view database, std::string_view table, std::uint64_t done, std::uint64_t total,
                        double rows_per_second, int columns);

}  // namespace sanitize::progress
