#pragma once
// A one-line display of the work on a long database, for a person watching a terminal: the
// database, the table being read, rows done out of rows in it, and the rate. It is drawn on
// standard error at most ten times a second, erased before every log line and at the end of
// each database, so the terminal keeps exactly the log lines. It never reaches the log file.
// Off unless switched on; then the row loop pays one test of a flag per row.
#include <cstdint>
#include <string_view>

namespace sanitize::progress {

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
// A table's rows are read from now on; `total` is how many it holds.
void begin_table(std::string_view table, std::uint64_t total);
// One more row read. Costs a flag test when the display is off.
inline void row_done() {
    if (detail::g_enabled) {
        detail::advance();
    }
}
// The database is done: the line goes away.
void end_database();
// Takes the line off the terminal (before a log line is written); the next update redraws it.
void erase();

// The display line for the given figures, cut to `columns` - 1 characters so it never wraps.
std::string format_line(std::string_view database, std::string_view table, std::uint64_t done, std::uint64_t total,
                        double rows_per_second, int columns);

}  // namespace sanitize::progress
