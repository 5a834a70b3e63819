#include "support/progress.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "support/log.hpp"
#include "support/platform.hpp"

namespace sanitize::progress {

namespace {
using Clock = std::chrono::steady_clock;

// At most ten updates a second.
constexpr auto UPDATE_INTERVAL = std::chrono::milliseconds(100);
// The clock is read once per this many rows: reading it per row would cost more than the row.
constexpr std::uint64_t ROWS_PER_CLOCK_READ = 64;
constexpr const char* ERASE_LINE = "\r\x1b[K";

struct State {
    std::string database;
    std::string table;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    Clock::time_point table_start;
    Clock::time_point last_draw;
    bool shown = false;
};

State& state() {
    static State instance;
    return instance;
}

void draw(Clock::time_point now) {
    State& s = state();
    const double seconds = std::chrono::duration<double>(now - s.table_start).count();
    const double rate = seconds > 0 ? static_cast<double>(s.done) / seconds : 0.0;
    std::string text = ERASE_LINE;
    text += format_line(s.database, s.table, s.done, s.total, rate, platform::terminal_columns());
    platform::write_stderr(text);
    s.shown = true;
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
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}
}  // namespace

namespace detail {
void advance() {
    State& s = state();
    ++s.done;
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
    s.database = log::escape_control_characters(name);
    s.table.clear();
    s.done = 0;
    s.total = 0;
    // The first update comes after one interval: a quick database shows nothing.
    s.last_draw = Clock::now();
}

void begin_table(std::string_view table, std::uint64_t total) {
    if (!enabled()) {
        return;
    }
    State& s = state();
    s.table = log::escape_control_characters(table);
    s.done = 0;
    s.total = total;
    s.table_start = Clock::now();
    draw_if_due();
}

void end_database() {
    erase();
}

void erase() {
    State& s = state();
    if (s.shown) {
        platform::write_stderr(ERASE_LINE);
        s.shown = false;
    }
}

std::string format_line(std::string_view database, std::string_view table, std::uint64_t done, std::uint64_t total,
                        double rows_per_second, int columns) {
    std::string line(database);
    line += ": ";
    line += table;
    line += ' ';
    line += grouped(done);
    line += '/';
    line += grouped(total);
    line += " rows";
    if (total > 0) {
        line += " (" + std::to_string(done * 100 / total) + "%)";
    }
    line += ", " + grouped(static_cast<std::uint64_t>(rows_per_second + 0.5)) + " rows/s";
    const std::size_t limit = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
    if (line.size() > limit) {
        // Cut before a character, never inside one.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line.resize(cut);
    }
    return line;
}

}  // namespace sanitize::progress
