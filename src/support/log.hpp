#pragma once
// Named loggers. Each line has the layout
//   [YYYY-MM-DD HH:MM:SS,mmm] LEVEL [logger] message
// in local time, and goes out at once to standard error and to the log file (when one is
// set up), one write per destination.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sanitize::log {

enum class Level { Info, Warning };

class Logger {
public:
    explicit constexpr Logger(std::string_view name) : m_name(name) {}
    void info(std::string_view message) const { write(Level::Info, message); }
    void warning(std::string_view message) const { write(Level::Warning, message); }
    void write(Level level, std::string_view message) const;

private:
    std::string_view m_name;
};

// Opens the log file as a new file under its name (a concurrent run that still writes the
// file that had the name goes on unseen); from now on every line also goes there.
void set_log_file(const std::filesystem::path& path);
// When lines could not be written to the log file (a full disk, say): what failed and why,
// and how many lines the file lacks. Nothing while every line reached it.
std::optional<std::string> file_failure();
// From now on the lines that go to the log file are kept too, so that they can be written
// there again once it is known what they must not hold. Standard error gets them as they are.
void keep_file_lines();
// Writes the kept lines again as `rewrite` makes them (it gets and gives whole lines, each
// with its line feed), in their place in the log file, and keeps no more lines.
void rewrite_kept_lines(const std::function<std::string(std::string_view)>& rewrite);
// Keeps no more lines; the file keeps them as they were written.
void drop_kept_lines();
// Lines logged now and written out later, together and in their order, with the time they were
// logged: the lines of a piece of work that must come after the lines of another still going on.
class HeldLines {
public:
    bool empty() const { return m_lines.empty(); }

private:
    friend class Logger;
    friend void write_held_lines(HeldLines& held);
    std::string m_lines;
};
// From now on every line, of any thread, goes to `held` instead of out; nullptr: out again.
void hold_lines_in(HeldLines* held);
// Writes the held lines out, to standard error and the log file, as one line would be; `held`
// is empty then.
void write_held_lines(HeldLines& held);
// Stops copying lines to standard error (benchmarks, fuzzing).
void set_stderr_enabled(bool enabled);
// `make_room` runs before each line goes to standard error: what else draws on the terminal
// (the progress line) takes itself off there first. nullptr for nothing.
void set_terminal_sharer(void (*make_room)());

// Formats one line, with its final line feed. Control characters in the message are written
// escaped, so that a name taken from a database cannot split or forge a line.
std::string format_line(Level level, std::string_view logger, std::string_view message);

}  // namespace sanitize::log
