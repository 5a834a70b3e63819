// A sound server database (the sample, with a rule table rebuilt at the end of the file),
// damaged by the input and sanitized through the same code the executable runs, with the
// audit on, once as by default and once with --scrub. The input is a list of edits of five
// bytes each: what to do, where (three bytes, little-endian, taken modulo the file's size) and
// with what byte. Edits cut the file short, flip bits of a byte, set a byte, or lay eight bytes
// of noise.
//
// Every run must end, in success with a copy that SQLite finds sound, or in a typed error with
// no copy and no work file left; both runs must end the same way.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sanitize_databases.hpp"
#include "support/errors.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t EDIT_BYTES = 5;
constexpr std::size_t NOISE_BYTES = 8;
enum Edit : std::uint8_t { CUT, FLIP, SET, NOISE, EDIT_KINDS };

std::string& sound_file() {
    static std::string bytes;
    return bytes;
}

void fail_unless(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_damaged: %s\n", what);
        std::abort();
    }
}

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "fuzz_damaged: %s\n", message != nullptr ? message : "?");
        std::abort();
    }
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sample made from its SQL through the library, its api_tokens table made anew last.
std::string make_sound_file(const fs::path& folder) {
    const fs::path path = folder / "sound.db";
    fs::remove(path);
    sqlite3* db = nullptr;
    fail_unless(sqlite3_open(path.string().c_str(), &db) == SQLITE_OK, "cannot create the sound file");
    exec(db, read_bytes(SAMPLE_SERVER_SQL));
    exec(db,
         "BEGIN; ALTER TABLE api_tokens RENAME TO old_tokens;"
         "CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);"
         "INSERT INTO api_tokens SELECT * FROM old_tokens; DROP TABLE old_tokens; COMMIT;");
    sqlite3_close(db);
    std::string bytes = read_bytes(path);
    fs::remove(path);
    return bytes;
}

std::string damaged(const std::uint8_t* data, std::size_t size) {
    std::string bytes = sound_file();
    for (std::size_t at = 0; at + EDIT_BYTES <= size && !bytes.empty(); at += EDIT_BYTES) {
        const std::uint8_t kind = data[at] % EDIT_KINDS;
        const std::size_t offset =
            (data[at + 1] | (std::size_t{data[at + 2]} << 8U) | (std::size_t{data[at + 3]} << 16U)) % bytes.size();
        const auto value = static_cast<char>(data[at + 4]);
        switch (kind) {
            case CUT:
                bytes.resize(offset);
                break;
            case FLIP:
                bytes[offset] = static_cast<char>(bytes[offset] ^ (value == 0 ? 1 : value));
                break;
            case SET:
                bytes[offset] = value;
                break;
            default:
                for (std::size_t i = 0; i < NOISE_BYTES && offset + i < bytes.size(); ++i) {
                    bytes[offset + i] = static_cast<char>(value * 131 + static_cast<int>(i) * 71);
                }
                break;
        }
    }
    return bytes;
}

std::string integrity_of(const fs::path& path) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        } else {
            result = sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

// One run; whether it succeeded.
bool sanitized(const fs::path& folder, bool scrub) {
    const fs::path source = folder / "data.db";
    const fs::path copy = folder / "data.sanitized0.db";
    sanitize::TransfersInfo info;
    bool failed = false;
    try {
        sanitize::AuditOptions audit;
        audit.scrub = scrub;
        sanitize::sanitize_database(source, copy, info, audit);
    } catch (const sanitize::Error&) {
        failed = true;
    }
    if (failed) {
        fail_unless(!fs::exists(copy), "a failed run left its copy");
    } else {
        fail_unless(integrity_of(copy) == "ok", "the copy fails SQLite's check");
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        fail_unless(entry.path().filename().string().find("incomplete") == std::string::npos, "a work file is left");
    }
    std::error_code ignored;
    fs::remove(copy, ignored);
    return !failed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sanitize::log::set_stderr_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / ("fuzz-damaged-" + std::to_string(::getpid()));
        fs::create_directories(path);
        sound_file() = make_sound_file(path);
        return path;
    }();
    {
        const std::string bytes = damaged(data, size);
        std::ofstream out(folder / "data.db", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const bool plain = sanitized(folder, false);
    const bool scrubbed = sanitized(folder, true);
    fail_unless(plain == scrubbed, "with --scrub the run ends otherwise than without");
    return 0;
}
