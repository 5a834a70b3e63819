/*
 * Turns each message into one finished, timestamped line and sends it along one of two paths: into
 * a HeldLines object while one is set, otherwise to standard error and the log file. Process-wide
 * state sits in function-local statics, with one mutex for the holding target and another for the
 * file's counters and kept text. Keeping file lines is a cycle: keep_file_lines() marks an offset,
 * later writes are copied to memory, and rewrite_kept_lines() or drop_kept_lines() ends it.
 */
#include "support/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

#include "support/escape.hpp"
#include "support/per_thread.hpp"
#include "support/platform.hpp"

namespace sanitize::log {
namespace {

// Null until set_log_file() runs, which write_out() takes to mean that there is no file to write.
std::unique_ptr<platform::OutputFile>& log_file() {
    static std::unique_ptr<platform::OutputFile> file;
    return file;
}

// The log file's lines since keep_file_lines(), and where in the file they begin; the file's
// writers take turns, so that the kept lines are the file's own, in its order.
struct FileState {
    std::mutex mutex;
    // Bytes counted since the file was set; keep_file_lines() takes it as the offset where a
    // rewrite starts.
    std::uint64_t size = 0;
    bool keeping = false;
    std::uint64_t kept_from = 0;
    std::string kept;
    // The file's name, the first failure to write it (an error number) and the lines lost.
    std::filesystem::path path;
    int failure = 0;
    std::uint64_t lost = 0;

    // The caller holds the mutex. Only the first error number stays, while the count grows with
    // every failure: a failed write of three held lines adds 3.
    void note(int error, std::uint64_t lines) {
        if (error != 0) {
            failure = failure != 0 ? failure : error;
            lost += lines;
        }
    }
};

FileState& file_state() {
    static FileState state;
    return state;
}

bool& stderr_enabled() {
    static bool enabled = true;
    return enabled;
}

// Pads to two digits and keeps only the last two: 7 gives "07".
void append_two(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

using MakeRoom = void (*)();

MakeRoom& terminal_sharer() {
    static MakeRoom make_room = nullptr;
    return make_room;
}

}  // namespace

std::string format_line(Level level, std::string_view logger, std::string_view message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    // "[YYYY-MM-DD HH:MM:SS," changes once a second; a run may log a line per transfer. Each
    // thread keeps its own, so a worker that logs never races the thread of the databases.
    struct Cached {
        // No present time equals -1, so a thread's first line always builds the prefix.
        std::time_t seconds = -1;
        std::string prefix;
    };
    // Allocated once and never freed, so lines can still be formatted while static objects are
    // being destroyed.
    static PerThread<Cached>& per_thread = *new PerThread<Cached>();
    Cached& cached = per_thread.get();
    std::time_t& cached_seconds = cached.seconds;
    std::string& cached_prefix = cached.prefix;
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
        // Text and second are stored together only once the prefix is complete; if building it
        // throws, the old pair still matches.
        cached_prefix = std::move(prefix);
        cached_seconds = seconds;
    }
    std::string line;
    // The fixed parts take at most 38 characters with a four-digit year, so 48 suffices unless
    // escaping lengthens the message.
    line.reserve(48 + logger.size() + message.size());
    line += cached_prefix;
    // Three digits in two steps: 45 ms gives "0", then "45".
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
        line += message;  // the usual case, without a copy
    }
    line += '\n';
    return line;
}

namespace {

// The mutex guards the pointer and also the text that loggers append through it. The target is not
// owned and must outlive the holding.
struct Holding {
    std::mutex mutex;
    HeldLines* held = nullptr;
};

Holding& holding() {
    static Holding state;
    return state;
}

// Writes whole lines to standard error and to the log file.
void write_out(const std::string& line) {
    if (stderr_enabled()) {
        // What shares the terminal (the progress line) makes room for the log line.
        if (const MakeRoom make_room = terminal_sharer()) {
            make_room();
        }
        platform::write_stderr(line);
    }
    if (auto& file = log_file()) {
        FileState& state = file_state();
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.note(file->write(line), static_cast<std::uint64_t>(std::count(line.begin(), line.end(), '\n')));
        state.size += line.size();
        if (state.keeping) {
            state.kept += line;
        }
    }
}

}  // namespace

void Logger::write(Level level, std::string_view message) const {
    std::string line = format_line(level, m_name, message);
    {
        // The block ends the lock before write_out(), so slow output does not block other threads
        // here and the two mutexes are never nested.
        Holding& state = holding();
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.held != nullptr) {
            state.held->m_lines += line;
            return;
        }
    }
    write_out(line);
}

void hold_lines_in(HeldLines* held) {
    Holding& state = holding();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.held = held;
}

// Takes the text without the holding mutex, so end the holding with hold_lines_in(nullptr) first;
// once that returns, no logger appends to it.
void write_held_lines(HeldLines& held) {
    const std::string lines = std::move(held.m_lines);
    held.m_lines.clear();
    if (!lines.empty()) {
        write_out(lines);
    }
}

// Swaps the file and resets the counters before any lock is taken, so call it while no other
// thread logs. drop_kept_lines() locks the mutex itself.
void set_log_file(const std::filesystem::path& path) {
    log_file() = platform::take_name_for_output(path);
    FileState& state = file_state();
    state.size = 0;
    state.path = path;
    state.failure = 0;
    state.lost = 0;
    drop_kept_lines();
}

std::optional<std::string> file_failure() {
    FileState& state = file_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failure == 0) {
        return std::nullopt;
    }
    return "cannot write '" + state.path.string() + "': " + platform::error_reason(state.failure) + "; it lacks " +
           std::to_string(state.lost) + (state.lost == 1 ? " line" : " lines") + " of this run";
}

// Calling it again while keeping forgets the earlier copy and moves the start to the present end.
void keep_file_lines() {
    FileState& state = file_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.keeping = true;
    state.kept_from = state.size;
    state.kept.clear();
}

// `rewrite` runs with the file mutex held, so it must not log to the file: that would lock the
// same mutex again.
void rewrite_kept_lines(const std::function<std::string(std::string_view)>& rewrite) {
    FileState& state = file_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.keeping) {
        return;
    }
    std::string lines;
    const std::string_view kept = state.kept;
    for (std::size_t at = 0; at < kept.size();) {
        // For "a\nbc\n" the ends are 2 and 5. Without a further line feed, find() gives npos and
        // min() makes the end the text's size, so the loop still finishes.
        const std::size_t end = std::min(kept.find('\n', at), kept.size() - 1) + 1;
        lines += rewrite(kept.substr(at, end - at));
        at = end;
    }
    if (lines != kept) {
        if (auto& file = log_file()) {
            if (const int error = file->rewrite_from(state.kept_from, lines); error != 0) {
                state.failure = state.failure != 0 ? state.failure : error;
                state.lost += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
            }
            // The new text may differ in length: from offset 100 with 40 bytes, the size becomes
            // 140, where the next keeping would start.
            state.size = state.kept_from + lines.size();
        }
    }
    state.keeping = false;
    state.kept.clear();
    state.kept.shrink_to_fit();
}

void drop_kept_lines() {
    FileState& state = file_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.keeping = false;
    state.kept.clear();
    state.kept.shrink_to_fit();
}

// The function runs on whichever thread writes the line, with neither mutex held; it must not log
// itself, or it would be called again without end.
void set_terminal_sharer(void (*make_room)()) {
    terminal_sharer() = make_room;
}

void set_stderr_enabled(bool enabled) {
    stderr_enabled() = enabled;
}

}  // namespace sanitize::log
