#include "support/log.hpp"

#include <chrono>
#include <ctime>
#include <memory>

#include "support/platform.hpp"
#include "support/progress.hpp"

namespace sanitize::log {
namespace {

std::unique_ptr<platform::OutputFile>& log_file() {
    static std::unique_ptr<platform::OutputFile> file;
    return file;
}

bool& stderr_enabled() {
    static bool enabled = true;
    return enabled;
}

void append_two(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

bool is_c0_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// The second byte of a UTF-8 encoded C1 control character (U+0080 to U+009F), which follows
// the byte 0xC2.
bool is_c1_control_tail(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9f;
}

bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (is_c0_control(byte) ||
            (byte == 0xC2 && i + 1 < text.size() && is_c1_control_tail(static_cast<unsigned char>(text[i + 1])))) {
            return true;
        }
    }
    return false;
}

void append_hex_escape(std::string& out, unsigned char code) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\x";
    out += DIGITS[code >> 4];
    out += DIGITS[code & 0xF];
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    if (!has_control_characters(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (is_c0_control(byte)) {
            append_hex_escape(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && is_c1_control_tail(static_cast<unsigned char>(text[i + 1]))) {
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string format_line(Level level, std::string_view logger, std::string_view message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    // "[YYYY-MM-DD HH:MM:SS," changes once a second; a run may log a line per transfer.
    static std::time_t cached_seconds = -1;
    static std::string cached_prefix;
    if (seconds != cached_seconds) {
        const std::tm local = platform::local_time(seconds);
        std::string prefix = "[" + std::to_string(local.tm_year + 1900) + '-';
        append_two(prefix, local.tm_mon + 1);
        prefix += '-';
        append_two(prefix, local.tm_mday);
        prefix += ' ';
        append_two(prefix, local.tm_hour);
        prefix += ':';
        append_two(prefix, local.tm_min);
        prefix += ':';
        append_two(prefix, local.tm_sec);
        prefix += ',';
        cached_prefix = std::move(prefix);
        cached_seconds = seconds;
    }
    std::string line;
    line.reserve(48 + logger.size() + message.size());
    line += cached_prefix;
    line += static_cast<char>('0' + millis / 100);
    append_two(line, millis % 100);
    line += "] ";
    line += level == Level::Info ? "INFO" : "WARNING";
    line += " [";
    line += logger;
    line += "] ";
    if (has_control_characters(message)) {
        line += escape_control_characters(message);
    } else {
        line += message;
    }
    line += '\n';
    return line;
}

void Logger::write(Level level, std::string_view message) const {
    const std::string line = format_line(level, m_name, message);
    if (stderr_enabled()) {
        // The progress display shares the terminal; the log line takes its place.
        progress::erase();
        platform::write_stderr(line);
    }
    if (auto& file = log_file()) {
        file->write(line);
    }
}

void set_log_file(const std::filesystem::path& path) {
    log_file() = std::make_unique<platform::OutputFile>(path);
}

void close_log_file() {
    log_file().reset();
}

void set_stderr_enabled(bool enabled) {
    stderr_enabled() = enabled;
}

}  // namespace sanitize::log
