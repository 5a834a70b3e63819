// The built tool on database files damaged the way disks and careless copies damage them: cut
// short inside the schema page, inside a rule table's page and inside the last page, and pages
// overwritten with noise. The sound file is the sample server database with one rule table
// rebuilt at the end of the file, so that a cut near the end lands in a rule's rows.
//
// Every run ends (the harness's watchdog turns a hang into a signal): with status 0 and a copy
// that SQLite finds sound, or with status 1 and exactly one error line. Never a copy that fails
// SQLite's check, never a signal, never a work file left; with --scrub and without, the same
// end.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// The rule table that is rebuilt at the end of the file, and one the users' cut lands in.
constexpr const char* LAST_TABLE = "api_tokens";
constexpr const char* NOTES_TABLE = "support_notes";

struct SoundFile {
    std::string bytes;
    std::int64_t page_size = 0;
    // Byte offsets of the first byte of a table's root page.
    std::int64_t last_table_page = 0;
    std::int64_t notes_page = 0;
    std::int64_t transfers_page = 0;
};

std::int64_t page_offset(Sqlite& db, const std::string& table, std::int64_t page_size) {
    const auto root = db.scalar("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
    return (std::get<std::int64_t>(root) - 1) * page_size;
}

// The sample database, made from its SQL, with LAST_TABLE rebuilt at the end of the file.
const SoundFile& sound_file() {
    static const SoundFile file = [] {
        TempDir scratch;
        const fs::path path = scratch / "data.db";
        SoundFile sound;
        {
            Sqlite db(path);
            db.exec(read_file(PROJECT_SOURCE_DIR "/examples/sample_server.sql"));
            const std::string create =
                db.text(std::string("SELECT sql FROM sqlite_master WHERE name = '") + LAST_TABLE + "'");
            db.exec(std::string("BEGIN; ALTER TABLE ") + LAST_TABLE + " RENAME TO old_table; " + create +
                    "; INSERT INTO " + LAST_TABLE + " SELECT * FROM old_table; DROP TABLE old_table; COMMIT;");
            sound.page_size = std::get<std::int64_t>(db.scalar("PRAGMA page_size"));
            sound.last_table_page = page_offset(db, LAST_TABLE, sound.page_size);
            sound.notes_page = page_offset(db, NOTES_TABLE, sound.page_size);
            sound.transfers_page = page_offset(db, "transfers", sound.page_size);
        }
        sound.bytes = read_file(path);
        return sound;
    }();
    return file;
}

// Deterministic noise: the same bytes in every run.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

std::string cut_at(std::int64_t length) {
    return sound_file().bytes.substr(0, static_cast<std::size_t>(length));
}

std::string with_noise(std::int64_t offset, std::int64_t size, std::uint32_t seed) {
    std::string bytes = sound_file().bytes;
    bytes.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(size),
                  noise(static_cast<std::size_t>(size), seed));
    return bytes;
}

struct Outcome {
    int status = -1;
    std::string problems;
    std::string error_line;
};

// One run of the installed tool on a folder that holds `bytes` as data.db.
Outcome run_on(const std::string& bytes, bool scrub) {
    TempDir workspace;
    const fs::path tool = install_tool(workspace / "tool");
    const fs::path source = workspace / "source";
    fs::create_directories(source);
    write_file(source / "data.db", bytes);
    std::vector<std::string> arguments{source.string()};
    if (scrub) {
        arguments.emplace_back("--scrub");
    }
    const RunResult result = run_program(tool, arguments);
    const fs::path output = tool.parent_path() / "sanitizer_output";
    Outcome outcome;
    outcome.status = result.status;
    std::string& problems = outcome.problems;
    if (result.signal != 0) {
        problems += "ended by signal " + std::to_string(result.signal) + "\n";
    }
    const std::vector<std::string> errors = other_lines(result.err);
    std::vector<std::string> left;
    if (fs::exists(output)) {
        for (const auto& entry : fs::directory_iterator(output)) {
            left.push_back(entry.path().filename().string());
        }
    }
    for (const std::string& name : left) {
        if (name.find(".incomplete") != std::string::npos) {
            problems += "work file left: " + name + "\n";
        }
    }
    if (result.status == 0) {
        if (!errors.empty()) {
            problems += "status 0 with an error line: " + errors.front() + "\n";
        }
        const fs::path copy = output / "data.sanitized0.db";
        if (!fs::exists(copy)) {
            problems += "status 0 without a copy\n";
        } else if (const std::string integrity = integrity_of(copy); integrity != "ok") {
            problems += "the copy fails SQLite's check: " + integrity + "\n";
        }
    } else if (result.status == 1) {
        if (errors.size() != 1) {
            problems += "expected one error line, got " + std::to_string(errors.size()) + "\n";
        } else {
            outcome.error_line = errors.front();
            const std::size_t colon = outcome.error_line.find(": ");
            if (colon == std::string::npos || outcome.error_line.find(' ') < colon) {
                problems += "the error line does not start with its kind: " + outcome.error_line + "\n";
            }
        }
        for (const std::string& name : left) {
            if (name != "output.log") {
                problems += "a failed run left " + name + "\n";
            }
        }
    } else if (result.signal == 0) {
        problems += "exit status " + std::to_string(result.status) + "\n";
    }
    return outcome;
}

struct DamageCase {
    std::string what;
    std::string bytes;
};

std::vector<DamageCase> damage_cases() {
    const SoundFile& sound = sound_file();
    const std::int64_t page = sound.page_size;
    const std::int64_t size = static_cast<std::int64_t>(sound.bytes.size());
    std::vector<DamageCase> cases;
    auto cut = [&](const std::string& where, std::int64_t length) {
        cases.push_back({"cut at " + std::to_string(length) + " (" + where + ")", cut_at(length)});
    };
    // The schema page: within its header, amid its cells, just short of its end.
    for (const std::int64_t length : {std::int64_t{60}, std::int64_t{100}, page / 2, page - 1}) {
        cut("inside the schema page", length);
    }
    // The rule table rebuilt last: its page is the file's last page.
    EXPECT_EQ(sound.last_table_page + page, size) << "the rebuilt table is not at the end of the file";
    for (const std::int64_t into : {std::int64_t{0}, std::int64_t{128}, page / 4, page / 2, page - 100}) {
        cut("inside the last page, the rule table's", sound.last_table_page + into);
    }
    // The table a cut ends in when the sample's own last page goes.
    for (const std::int64_t into : {page / 4, page / 2}) {
        cut("inside the notes' page", sound.notes_page + into);
    }
    cut("one byte short", size - 1);
    // Noise over whole pages and over the cells of one.
    cases.push_back({"noise over the schema page after its header", with_noise(100, page - 100, 1)});
    cases.push_back({"noise over the transfers' page", with_noise(sound.transfers_page, page, 2)});
    cases.push_back({"noise over the notes' page", with_noise(sound.notes_page, page, 3)});
    cases.push_back({"noise over the last page", with_noise(sound.last_table_page, page, 4)});
    cases.push_back({"noise over the cells at the end of the last page",
                     with_noise(sound.last_table_page + page / 2, page / 2, 5)});
    cases.push_back({"noise over the cell pointers of the notes' page", with_noise(sound.notes_page + 8, 16, 6)});
    return cases;
}

TEST(DamagedFiles, EveryCutOrNoisyFileEndsTheSameWayWithAndWithoutScrub) {
    for (const DamageCase& c : damage_cases()) {
        SCOPED_TRACE(c.what);
        const Outcome plain = run_on(c.bytes, false);
        const Outcome scrubbing = run_on(c.bytes, true);
        EXPECT_EQ(plain.problems, "");
        EXPECT_EQ(scrubbing.problems, "") << "with --scrub";
        EXPECT_TRUE(plain.status == 0 || plain.status == 1) << plain.status;
        EXPECT_EQ(plain.status, scrubbing.status) << plain.error_line << " / " << scrubbing.error_line;
    }
}

// What the users met: a cut inside the rule table at the end of the file kept its rule reading
// forever, and a cut inside the notes gave a copy with rows out of order. Both are now turned
// away before any rule runs, with SQLite's complaint and the file's name.
TEST(DamagedFiles, ACutInsideARuleTablesRowsIsTurnedAwayNamingTheFile) {
    const SoundFile& sound = sound_file();
    for (const std::int64_t length : {sound.last_table_page + 128, sound.last_table_page + sound.page_size / 2,
                                      sound.notes_page + sound.page_size * 3 / 4}) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        for (const bool scrub : {false, true}) {
            const Outcome outcome = run_on(cut_at(length), scrub);
            EXPECT_EQ(outcome.problems, "");
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.error_line.rfind("DatabaseError: '", 0), 0U) << outcome.error_line;
            EXPECT_NE(outcome.error_line.find("data.db' is damaged: "), std::string::npos) << outcome.error_line;
        }
    }
}

TEST(DamagedFiles, TheSoundFileItselfIsSanitizedWithAndWithoutScrub) {
    for (const bool scrub : {false, true}) {
        const Outcome outcome = run_on(sound_file().bytes, scrub);
        EXPECT_EQ(outcome.problems, "");
        EXPECT_EQ(outcome.status, 0) << outcome.error_line;
    }
}

}  // namespace
}  // namespace testing_support
