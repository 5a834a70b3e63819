#include "test_helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/platform.hpp"

namespace testing_support {

TempDir::~TempDir() {
    std::error_code ignored;
    // Folders a test made unreadable must be removable again.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(m_path, ignored);
}

RunResult StartedProgram::wait() {
    if (m_waited) {
        ADD_FAILURE() << "a started program is waited for once";
        return {};
    }
    m_waited = true;
    return collect_results();
}

Sqlite::Sqlite(const fs::path& path) {
    // As the tool opens its files, so that paths longer than 260 characters work on Windows.
    const std::string name = sanitize::platform::sqlite_file_name(path);
    if (sqlite3_open_v2(name.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        sanitize::platform::sqlite_vfs()) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_db);
    }
}

Sqlite::~Sqlite() {
    sqlite3_close_v2(m_db);
}

void Sqlite::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "SQL failed: " << (error ? error : "?") << "\n" << sql;
        sqlite3_free(error);
    }
}

namespace {
void bind_all(sqlite3_stmt* stmt, const std::vector<sanitize::CellValue>& parameters) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        int index = static_cast<int>(i + 1);
        const auto& v = parameters[i];
        switch (v.index()) {
            case 0:
                sqlite3_bind_null(stmt, index);
                break;
            case 1:
                sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(v));
                break;
            case 2:
                sqlite3_bind_double(stmt, index, std::get<double>(v));
                break;
            case 3: {
                const auto& s = std::get<std::string>(v);
                sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
                break;
            }
            default: {
                const auto& b = std::get<sanitize::Blob>(v).bytes;
                // An empty vector has no data pointer, which SQLite would store as NULL.
                if (b.empty()) {
                    sqlite3_bind_zeroblob(stmt, index, 0);
                } else {
                    sqlite3_bind_blob(stmt, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                }
            }
        }
    }
}

sanitize::CellValue read_column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        case SQLITE_BLOB: {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
            return sanitize::Blob{std::vector<unsigned char>(p, p + sqlite3_column_bytes(stmt, i))};
        }
        default:
            return std::monostate{};
    }
}
}  // namespace

void Sqlite::exec(const std::string& sql, const std::vector<sanitize::CellValue>& parameters) {
    query(sql, parameters);
}

std::vector<std::vector<sanitize::CellValue>> Sqlite::query(const std::string& sql,
                                                            const std::vector<sanitize::CellValue>& parameters) {
    std::vector<std::vector<sanitize::CellValue>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(m_db) << "\n" << sql;
        return rows;
    }
    bind_all(stmt, parameters);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<sanitize::CellValue> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i)
            row.push_back(read_column(stmt, i));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(m_db) << "\n" << sql;
    sqlite3_finalize(stmt);
    return rows;
}

sanitize::CellValue Sqlite::scalar(const std::string& sql) {
    auto rows = query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
        ADD_FAILURE() << "expected one value from: " << sql;
        return std::monostate{};
    }
    return rows[0][0];
}

std::string Sqlite::text(const std::string& sql) {
    auto value = scalar(sql);
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    ADD_FAILURE() << "expected text from: " << sql << " got " << sanitize::cell_kind(value);
    return {};
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

fs::path install_tool(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path target = folder / fs::path(SANITIZER_EXECUTABLE).filename();
    fs::copy_file(SANITIZER_EXECUTABLE, target, fs::copy_options::overwrite_existing);
    return target;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string tree_fingerprint(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        std::string relative = fs::relative(it->path(), root, ignored).string();
        if (it->is_symlink(ignored)) {
            files[relative] = "link:" + fs::read_symlink(it->path(), ignored).string();
        } else if (it->is_regular_file(ignored)) {
            files[relative] = std::to_string(std::hash<std::string>()(read_file(it->path())));
        } else {
            files[relative] = "dir";
        }
    }
    std::string fingerprint;
    for (const auto& [path, hash] : files)
        fingerprint += path + "=" + hash + "\n";
    return fingerprint;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::size_t count_lines_containing(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (const auto& line : lines_of(text)) {
        if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

std::vector<std::string> log_messages(const std::string& log) {
    std::vector<std::string> messages;
    for (const auto& line : lines_of(log)) {
        // "[date time,ms] LEVEL [logger] message"
        auto close = line.find("] ");
        if (close == std::string::npos) continue;
        auto logger_end = line.find("] ", close + 2);
        if (logger_end == std::string::npos) continue;
        messages.push_back(line.substr(logger_end + 2));
    }
    return messages;
}

}  // namespace testing_support
