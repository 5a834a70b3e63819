#pragma once
// The two named loggers of the tool. Each line has the layout
//   [YYYY-MM-DD HH:MM:SS,mmm] LEVEL [logger] message
// in local time, and goes out at once to standard error and to the log file (when one is
// set up), one write per destination.
#include <filesystem>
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

// Opens (creates or empties) the log file; from now on every line also goes there.
void set_log_file(const std::filesystem::path& path);
// Lines go to standard error only again (tests).
void close_log_file();
// Stops copying lines to standard error (benchmarks, fuzzing).
void set_stderr_enabled(bool enabled);

// Formats one line, with its final line feed. Control characters in the message are written
// escaped, so that a name taken from a database cannot split or forge a line.
std::string format_line(Level level, std::string_view logger, std::string_view message);

// `text` with every control character written as an escape: \n, \r and \t, other characters
// below U+0020, U+007F and U+0080 to U+009F as \xHH of their code. Text without control
// characters comes back unchanged, byte for byte.
std::string escape_control_characters(std::string_view text);

// The driver's logger.
inline constexpr Logger SANITIZER{"Sanitizer"};
// The logger of table objects and the registry.
inline constexpr Logger TABLE{"Table"};

}  // namespace sanitize::log
