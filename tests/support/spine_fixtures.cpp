/*
 * Builds small SQLite databases for the tool to sanitize, sets up a folder holding the tool and
 * its source, and reads back what a run left behind. The log readers build on each other:
 * is_log_line decides what counts as a log line, log_lines and other_lines split a text by that
 * test, parse_log takes the matching lines apart and messages_of picks one logger from them. The
 * remaining helpers search a folder tree, check a database and run a program as another user.
 */
#include "spine_fixtures.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#endif

#include <algorithm>
#include <regex>

namespace testing_support {

void make_server_db(const fs::path& path, const std::vector<JobRunRow>& job_runs,
                    const std::vector<TransferRow>& transfers, const std::string& extra_sql) {
    Sqlite db(path);
    db.exec(
        "CREATE TABLE job_runs (id, name);"
        "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id, folderid, rw_secret, ro_secret);");
    for (const JobRunRow& row : job_runs) {
        db.exec("INSERT INTO job_runs (id, name) VALUES (?, ?)", {row.id, row.name});
    }
    for (const TransferRow& row : transfers) {
        // The id is left out, so SQLite numbers the rows itself, from 1 in this new table. All
        // rows share the same two secrets.
        db.exec(
            "INSERT INTO transfers (job_run_id, folderid, rw_secret, ro_secret) VALUES (?, ?, ?, ?)",
            {row.job_run_id, row.folderid, std::string("GRWSECRETOFTHESOURCE"), std::string("HROSECRETOFTHESOURCE")});
    }
    if (!extra_sql.empty()) db.exec(extra_sql);
}

void make_simple_db(const fs::path& path, const std::string& folderid, const std::string& job_name) {
    make_server_db(path, {{std::int64_t{1}, job_name}}, {{std::int64_t{1}, folderid}});
}

void make_many_transfers_db(const fs::path& path, int transfers) {
    Sqlite db(path);
    // The recursive query counts from 1 up to `transfers`, and printf pads the number: i = 12
    // gives SOURCEFOLDER00000012. The seed row is unconditional, so a count of 0 still inserts one
    // transfer.
    db.exec(
        "CREATE TABLE job_runs (id, name);"
        "CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id, folderid, rw_secret, ro_secret);"
        "INSERT INTO job_runs VALUES (1, 'Nightly');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(transfers) +
        ") INSERT INTO transfers (job_run_id, folderid, rw_secret, ro_secret) "
        "SELECT 1, printf('SOURCEFOLDER%08d', i), 'GRWSECRETOFTHESOURCE', 'HROSECRETOFTHESOURCE' FROM n;");
}

Workspace::Workspace() {
    m_tool = install_tool(m_temp.path() / "tool");
    m_source = m_temp.path() / "source";
    fs::create_directories(m_source);
}

bool is_log_line(const std::string& line) {
    // Month, day and time are range-checked separately: month 13 fails, but day 31 passes in any
    // month. The dot matches no line terminator, so a trailing carriage return fails too.
    static const std::regex layout(
        R"(\[\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d,\d{3}\] (INFO|WARNING) \[(Sanitizer|Table|Audit)\] .*)");
    return std::regex_match(line, layout);
}

std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const auto& line : lines_of(text)) {
        if (is_log_line(line)) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> other_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const auto& line : lines_of(text)) {
        if (!is_log_line(line)) lines.push_back(line);
    }
    return lines;
}

std::vector<LogLine> parse_log(const std::string& text) {
    // The timestamp can be matched loosely here, because log_lines has already checked it.
    static const std::regex layout(R"(\[[^\]]*\] (INFO|WARNING) \[(Sanitizer|Table|Audit)\] (.*))");
    std::vector<LogLine> parsed;
    for (const auto& line : log_lines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, layout)) parsed.push_back({match[1], match[2], match[3]});
    }
    return parsed;
}

std::vector<std::string> messages_of(const std::string& text, const std::string& logger) {
    std::vector<std::string> messages;
    for (const LogLine& line : parse_log(text)) {
        if (line.logger == logger) messages.push_back(line.message);
    }
    return messages;
}

std::vector<std::string> entries_containing(const fs::path& root, const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ignored;
    if (!fs::exists(root, ignored)) return found;
    // An error while walking turns the iterator into the end iterator, so the search stops early
    // and returns what it has found so far.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Only the entry's own name counts, not its parent folders; an empty needle matches every
        // entry.
        if (it->path().filename().string().find(needle) != std::string::npos) {
            found.push_back(it->path().lexically_relative(root).string());
        }
    }
    // Directory iteration has no specified order, so sorting makes the result comparable.
    std::sort(found.begin(), found.end());
    return found;
}

std::string integrity_of(const fs::path& database) {
    // A missing file gets its own text, which can never equal "ok".
    if (!fs::is_regular_file(database)) return "missing: " + database.string();
    Sqlite db(database);
    auto rows = db.query("PRAGMA integrity_check");
    std::string result;
    // Several problem rows are joined without a separator.
    for (const auto& row : rows) {
        if (!row.empty()) {
            if (const auto* text = std::get_if<std::string>(&row[0])) result += *text;
        }
    }
    return result;
}

std::optional<RunAs> unprivileged_user() {
#ifdef _WIN32
    return std::nullopt;  // no user to switch to
#else
    const passwd* nobody = ::getpwnam("nobody");
    // An account with uid 0 is refused, since permissions would not stop it.
    if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
    return RunAs{nobody->pw_uid, nobody->pw_gid};
#endif
}

std::optional<RunResult> run_program_as(unsigned uid, unsigned gid, const fs::path& program,
                                        const std::vector<std::string>& arguments) {
    RunResult result = run_program(program, arguments, {}, RunAs{uid, gid});
    // A child that fails to switch user exits before exec and prints nothing. The same status with
    // text on standard error is therefore returned as the program's own result.
    if (result.status == CANNOT_CHANGE_USER && result.err.empty()) return std::nullopt;
    return result;
}

}  // namespace testing_support
