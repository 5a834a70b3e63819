/*
 * Keeps the progress of the current database in one shared state object and renders it as a single
 * line that overwrites itself on standard error. begin_database resets that state and begin_step
 * starts a count in it; after that, rows, updates and ticks change the count or just let time
 * pass, and all three reach draw_if_due, which decides by the clock whether to redraw. Building
 * the text is kept apart from the state: format_line and compose work only from their arguments.
 * begin_database has to come before the steps of a database, since it sets the time from which the
 * first interval is measured.
 */
#include "support/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "support/escape.hpp"
#include "support/platform.hpp"

namespace sanitize::progress {

namespace {
using Clock = std::chrono::steady_clock;

// At most ten updates a second.
constexpr auto UPDATE_INTERVAL = std::chrono::milliseconds(100);
// The clock is read once per this many rows: reading it per row would cost more than the row.
constexpr std::uint64_t ROWS_PER_CLOCK_READ = 64;

struct State {
    std::string database;
    std::string label;
    Unit unit = Unit::Rows;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    Clock::time_point step_start;
    // Also set by begin_database, without drawing, to hold back the first update.
    Clock::time_point last_draw;
    // Whether the line is on the terminal right now. Erasing clears this but leaves `drawn` set,
    // so after a log line the next step still shows at once.
    bool shown = false;
    // Whether this database has been on the screen: a long one shows every step as it begins.
    bool drawn = false;
};

State& state() {
    static State instance;
    return instance;
}

// The time since the step began goes to format_line, so the rate shown is an average over the
// whole step. The erase sequence and the new text go out in one write_stderr call.
void draw(Clock::time_point now) {
    State& s = state();
    const double seconds = std::chrono::duration<double>(now - s.step_start).count();
    std::string text = platform::ERASE_LINE;
    text += format_line(s.database, s.label, s.unit, s.done, s.total, seconds, platform::terminal_columns());
    platform::write_stderr(text);
    s.shown = true;
    s.drawn = true;
    s.last_draw = now;
}

void draw_if_due() {
    const auto now = Clock::now();
    if (now - state().last_draw >= UPDATE_INTERVAL) {
        draw(now);
    }
}

// "1234567" as "1,234,567".
std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left form whole groups of three: for "1234567" at i = 1
        // (6 left) and i = 4 (3 left). The i > 0 test keeps "123" from becoming ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// 1536 as "1.5 KB": one decimal, in steps of 1024.
std::string size_text(double bytes) {
    static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    // Stops at the last unit, so larger sizes stay in TB with a growing number.
    while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        ++unit;
    }
    if (unit == 0) {
        return std::to_string(std::llround(bytes)) + " B";
    }
    // Rounding to whole tenths first lets a carry reach the integer part: 2000 bytes is 1.953 KB,
    // which gives 20 tenths and "2.0 KB".
    const auto tenths = static_cast<std::uint64_t>(std::llround(bytes * 10));
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + UNITS[unit];
}

// The total must not be zero, which compose checks before calling. Division rounds down, so 1,234
// of 5,000 gives 24, and a count past the total stays at 100%.
std::string percent(std::uint64_t done, std::uint64_t total) {
    return " (" + std::to_string(std::min(done, total) * 100 / total) + "%)";
}

std::string compose(std::string_view database, std::string_view label, Unit unit, std::uint64_t done,
                    std::uint64_t total, double per_second, double seconds, int columns) {
    std::string line(database);
    line += ": ";
    line += label;
    switch (unit) {
        case Unit::Rows:
            line += ' ' + grouped(done) + '/' + grouped(total) + " rows";
            if (total > 0) {
                line += percent(done, total);
            }
            line += ", " + grouped(static_cast<std::uint64_t>(std::llround(per_second))) + " rows/s";
            break;
        case Unit::Bytes:
            line += ' ' + size_text(static_cast<double>(done));
            if (total > 0) {
                line += '/' + size_text(static_cast<double>(total)) + percent(done, total);
            }
            line += ", " + size_text(per_second) + "/s";
            break;
        case Unit::None:
            line += ", " + std::to_string(static_cast<std::uint64_t>(seconds)) + " s";
            break;
    }
    // One column stays free: 80 columns give a limit of 79. A width of 1 or less gives a limit of
    // 1, so the subtraction never wraps to a huge unsigned value.
    const std::size_t limit = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
    if (line.size() > limit) {
        // Cut before a character, never inside one.
        std::size_t cut = limit;
        // line[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut
        // moves back to the lead byte: with a limit of 79 and a three-byte character at 77 to 79,
        // the line is cut to 77 bytes.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line.resize(cut);
    }
    return line;
}
}  // namespace

namespace detail {
void advance() {
    State& s = state();
    ++s.done;
    // The last row of a known total also gets a clock check, but it is drawn only if the interval
    // has passed.
    if (s.done % ROWS_PER_CLOCK_READ == 0 || s.done == s.total) {
        draw_if_due();
    }
}
}  // namespace detail

void enable(bool on) {
    detail::g_enabled = on;
    // An interrupt must not leave half a display line in front of its message.
    platform::set_interrupt_erases_line(on);
}

void begin_database(std::string_view name) {
    if (!enabled()) {
        return;
    }
    State& s = state();
    s.database = escape_control_characters(name);
    s.label.clear();
    s.unit = Unit::Rows;
    s.done = 0;
    s.total = 0;
    s.drawn = false;
    // The first update comes after one interval: a quick database shows nothing.
    s.last_draw = Clock::now();
    s.step_start = s.last_draw;
}

void begin_step(std::string_view label, Unit unit, std::uint64_t total) {
    if (!enabled()) {
        return;
    }
    State& s = state();
    s.label = escape_control_characters(label);
    s.unit = unit;
    s.done = 0;
    s.total = total;
    s.step_start = Clock::now();
    // Once a database has been on the screen, every step shows as it begins, so the line never
    // names a finished one.
    if (s.drawn) {
        // No time has passed in the step yet, so this first line shows a rate or elapsed time of
        // zero.
        draw(s.step_start);
    } else {
        draw_if_due();
    }
}

void update(std::uint64_t done, std::uint64_t total) {
    if (!enabled()) {
        return;
    }
    State& s = state();
    s.done = std::max(s.done, done);
    s.total = total;
    draw_if_due();
}

void tick() {
    if (enabled()) {
        draw_if_due();
    }
}

bool due() {
    // The flag is tested first, so the clock is not read while the display is off. Asking does not
    // change last_draw.
    return enabled() && Clock::now() - state().last_draw >= UPDATE_INTERVAL;
}

void end_database() {
    erase();
}

void erase() {
    State& s = state();
    // Without a line on the terminal nothing is written, so calling this repeatedly or with the
    // display off is harmless. last_draw stays as it was, so the line returns only when an update
    // is due or a step begins.
    if (s.shown) {
        platform::write_stderr(platform::ERASE_LINE);
        s.shown = false;
    }
}

std::string format_line(std::string_view database, std::string_view label, Unit unit, std::uint64_t done,
                        std::uint64_t total, double seconds, int columns) {
    // A step drawn at its very start has zero seconds, which would otherwise divide by zero.
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    return compose(database, label, unit, done, total, rate, seconds, columns);
}

std::string format_line(std::string_view database, std::string_view table, std::uint64_t done, std::uint64_t total,
                        double rows_per_second, int columns) {
    // The zero stands for the seconds, which compose reads only for Unit::None.
    return compose(database, table, Unit::Rows, done, total, rows_per_second, 0, columns);
}

}  // namespace sanitize::progress
