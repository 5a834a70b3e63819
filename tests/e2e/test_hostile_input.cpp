// The built tool on hostile input from customers' machines: damaged database files, quoted
// and keyword identifiers, JSON nested far too deep, huge and undecodable cells, link loops,
// unreadable folders and folders past the path limit, a blocked output folder, folder names
// that are not UTF-8.
//
// Whatever the input, a run ends with status 0, or with status 1 and exactly one error line on
// standard error; it is never ended by a signal and never hangs (a watchdog turns a hang into
// a signal). The source tree stays byte for byte as it was, no unfinished copy or journal is
// left, and copies finished before a failure stay sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"
#include "support/utf8.hpp"

namespace testing_support {
namespace {

using sanitize::Blob;
using sanitize::CellValue;

// An SQL identifier in double quotes, inner quotes doubled.
std::string sql_name(std::string_view name) {
    // For example, x"y becomes "x""y", which SQLite reads back as the single name x"y. Without the
    // doubling, the inner quote would end the identifier and the rest of the name would be parsed
    // as SQL.
    std::string text = "\"";
    for (char c : name)
        text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

// A sound server database with one transfer of `folderid`, then `extra_sql`.
void server_db(const fs::path& path, const std::string& folderid, const std::string& extra_sql = "") {
    // SQLite creates a missing database file but not a missing folder, so the parent has to exist
    // first. Callers can thus pass a path such as site/data.db without making site themselves.
    fs::create_directories(path.parent_path());
    // The transfer refers to job run 1, so a run of the tool pairs the folderid, in capitals, with
    // that run's name: the folderid main ends up as {"MAIN": "Hostile run"} in
    // transfers_info.json.
    make_server_db(path, {{std::int64_t{1}, std::string("Hostile run")}}, {{std::int64_t{1}, folderid}}, extra_sql);
}

// The shape of a cell without its content, for messages about cells too large to print.
std::string describe(const CellValue& cell) {
    // Stays empty for a cell that is neither text nor a blob, which is then shown as 0 bytes with
    // the hash of an empty string.
    std::string bytes;
    if (const auto* text = std::get_if<std::string>(&cell)) bytes = *text;
    if (const auto* blob = std::get_if<Blob>(&cell)) bytes.assign(blob->bytes.begin(), blob->bytes.end());
    // The hash tells apart two cells of the same class and size in a failure message. It is for
    // display only; equality is decided on the whole cells by the caller.
    return storage_class(cell) + " of " + std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(bytes));
}

bool has_byte_above_ascii(std::string_view text, unsigned char byte) {
    // The cast matters where char is signed: there the byte 0xFF reads as -1 and would not equal
    // 255, so the search would miss it.
    return std::any_of(text.begin(), text.end(), [byte](char c) { return static_cast<unsigned char>(c) == byte; });
}

// One run of the installed tool on <tmp>/source. By default the source folder itself holds a
// sound database ("the earlier one"), which the walk finishes before any subfolder; the
// hostile part of a case usually lies in the subfolder site/.
class HostileRun {
public:
    struct Options {
        // When true, the checks demand the finished copy and the transfers_info.json of this
        // database even from a run that fails later. It has to be false where the output folder
        // itself cannot be made, or where the case puts its own data.db directly into the source
        // folder.
        bool earlier = true;
        // Runs on the folder of the installed tool before the run (to block the output).
        std::function<void(const fs::path&)> prepare_tool;
        // The source folder's name inside the workspace.
        std::string source_name = "source";
        // Another user to run the tool as (root's runs, where permissions stop nothing).
        std::optional<RunAs> user;
    };

    // Takes the place of a default argument. Options has default member initializers, and GCC and
    // Clang reject Options{} as a default argument inside the enclosing class, which is not yet
    // complete at that point.
    explicit HostileRun(const std::function<void(const fs::path&)>& build) : HostileRun(build, Options{}) {}
    // Constructing the object makes the whole run, and the order is fixed: install the tool, build
    // the source, block the output, take the fingerprint, run. The other methods only inspect what
    // the run left, so one object stands for exactly one run.
    HostileRun(const std::function<void(const fs::path&)>& build, const Options& options) : m_options(options) {
        m_tool = install_tool(m_temp / "tool");
        m_source = m_temp.path() / options.source_name;
        fs::create_directories(m_source);
        if (options.earlier) make_simple_db(m_source / "data.db", "good", "Good run");
        // A failed ASSERT inside build returns from that lambda only; the constructor goes on and
        // runs the tool on whatever was built up to then.
        build(m_source);
        // Gets the folder that holds the tool, which is where sanitizer_output would appear, so
        // whatever blocks the output has to be put there before the run.
        if (options.prepare_tool) options.prepare_tool(m_tool.parent_path());
        // Taken last, once the case has set its links and permissions, so that source_unchanged()
        // compares the same state before and after. A change made by the test after this point
        // would be blamed on the tool.
        m_before = tree_fingerprint(m_source);
        if (!options.user) {
            m_result = run_program(m_tool, {m_source.string()});
            return;
        }
        // The other user reaches the source and writes beside the tool.
        fs::permissions(m_temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        // Both permission changes come after the fingerprint, but they touch only the workspace
        // folder and the tool's folder, neither of which lies inside the source, so
        // source_unchanged() still holds.
        fs::permissions(m_tool.parent_path(), fs::perms::all);
        const auto result = run_program_as(options.user->uid, options.user->gid, m_tool, {m_source.string()});
        // Without a result, m_result keeps its default value, which says nothing about the tool. A
        // test that sets a user therefore has to ask user_unavailable() and skip before it checks
        // anything else.
        m_user_unavailable = !result;
        if (result) m_result = *result;
    }

    // The run was to be made as another user, and the process could not become that user.
    bool user_unavailable() const { return m_user_unavailable; }

    const fs::path& source() const { return m_source; }
    const fs::path& tool() const { return m_tool; }
    // canonical() throws if the tool does not exist, and resolves links in its path, so the folder
    // named here is the real one that holds the tool.
    fs::path output() const { return fs::canonical(m_tool).parent_path() / "sanitizer_output"; }
    const RunResult& result() const { return m_result; }
    std::string log() const { return read_file(output() / "output.log"); }
    bool source_unchanged() const { return tree_fingerprint(m_source) == m_before; }

    // Status 0, only log lines on standard error, and what every run must leave.
    ::testing::AssertionResult succeeded() const {
        // Problems are gathered rather than returned at the first one, so a failing test shows all
        // of them together with the status, the signal and standard error.
        std::string problems = common_problems();
        if (m_result.status != 0) problems += "exit status " + std::to_string(m_result.status) + " instead of 0\n";
        if (!other_lines(m_result.err).empty()) problems += "standard error holds lines that are not log lines\n";
        // The two must agree line by line and in order. In a successful run this covers the whole
        // of standard error, because the check above allows nothing but log lines there.
        if (lines_of(log()) != lines_of(m_result.err)) problems += "output.log differs from standard error\n";
        return verdict(problems);
    }

    // Status 1 with exactly one error line that starts with `kind`, no copy of the failing
    // database, and what every run must leave.
    ::testing::AssertionResult failed_with(std::string_view kind) const {
        // The expected state is the same for each failing case: the earlier folder finished, if
        // there is one, and nothing for the failing one. A case checked with this must not add
        // another sound database, whose copy would be counted as a leftover.
        std::string problems = common_problems();
        if (m_result.status != 1) problems += "exit status " + std::to_string(m_result.status) + " instead of 1\n";
        const auto errors = other_lines(m_result.err);
        if (errors.size() != 1) {
            problems += "expected one error line, got " + std::to_string(errors.size()) + "\n";
        } else {
            const std::string& line = errors.front();
            // The kind has to be a whole word. For DatabaseError, the lines "DatabaseError" and
            // "DatabaseError: ..." pass, while "DatabaseErrors ..." does not, since the character
            // after the kind must be a colon, a space or the end of the line.
            const char next = line.size() > kind.size() ? line[kind.size()] : '\0';
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test that does not search the rest of the text.
            if (line.rfind(kind, 0) != 0 || (next != '\0' && next != ':' && next != ' ')) {
                problems += "the error line does not start with " + std::string(kind) + "\n";
            }
            // A run that fails before it makes its output folder has no log, so this check and the
            // next apply only where the file exists.
            if (fs::exists(output() / "output.log") && log().find(line) != std::string::npos) {
                problems += "the error line went to output.log\n";
            }
        }
        // Standard error holds the log lines and the error line here, so it is filtered first.
        // succeeded() compares all of it instead.
        if (fs::exists(output() / "output.log") && lines_of(log()) != log_lines(m_result.err)) {
            problems += "output.log differs from the log lines on standard error\n";
        }
        // Only the earlier folder's copy and transfers info exist.
        const auto expected =
            m_options.earlier ? std::vector<std::string>{"data.sanitized0.db"} : std::vector<std::string>{};
        // The whole list is compared, so this also reports a missing earlier copy or a copy in an
        // unexpected place, not just a copy of the failing database.
        if (entries_containing(output(), ".sanitized") != expected) {
            problems += "a copy of the failing database remains\n";
        }
        const auto infos =
            m_options.earlier ? std::vector<std::string>{"transfers_info.json"} : std::vector<std::string>{};
        if (entries_containing(output(), "transfers_info") != infos) {
            problems += "transfers_info.json written for the failing folder\n";
        }
        return verdict(problems);
    }

    // The error line of a failed run ("" when there is not exactly one).
    std::string error_line() const {
        // Check failed_with() as well before relying on this line: an empty string would satisfy a
        // test that something is absent from it.
        const auto errors = other_lines(m_result.err);
        return errors.size() == 1 ? errors.front() : std::string();
    }

private:
    // Adds one line for each broken rule and returns an empty string when all of them hold. The
    // status is only limited to 0 or 1 here; succeeded() and failed_with() each demand the exact
    // one.
    std::string common_problems() const {
        std::string problems;
        if (m_result.signal != 0) problems += "ended by signal " + std::to_string(m_result.signal) + "\n";
        if (m_result.status != 0 && m_result.status != 1) {
            problems += "exit status " + std::to_string(m_result.status) + " is neither 0 nor 1\n";
        }
        if (!m_result.out.empty()) problems += "standard output is not empty\n";
        if (!source_unchanged()) problems += "the source tree was changed\n";
        // SQLite keeps files with the last three endings beside a database that is open or was not
        // closed properly. A copy that still has one may not be complete on its own, for instance
        // when committed pages are only in the -wal file.
        for (const char* leftover : {".incomplete-", "-journal", "-wal", "-shm"}) {
            const auto found = entries_containing(output(), leftover);
            if (!found.empty()) problems += "left behind: " + found.front() + "\n";
        }
        // The earlier database has to be whole whether or not a later folder failed. Its folderid
        // good comes out in capitals, which gives the exact text compared below.
        if (m_options.earlier) {
            const std::string integrity = integrity_of(output() / "data.sanitized0.db");
            if (integrity != "ok") problems += "the earlier copy is not sound: " + integrity + "\n";
            if (read_file(output() / "transfers_info.json") != R"({"GOOD": "Good run"})") {
                problems += "the earlier folder's transfers_info.json is wrong\n";
            }
        }
        return problems;
    }

    ::testing::AssertionResult verdict(const std::string& problems) const {
        // No problem text means success. Otherwise the status, the signal and standard error are
        // added, because the temporary folder with the output is gone once the test has ended.
        if (problems.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << problems << "exit status " << m_result.status << ", signal " << m_result.signal << ", stderr:\n"
               << m_result.err;
    }

    // Declared first, so it is made before the members whose paths lie in it and destroyed after
    // them. The tool, the source and the output live inside it, so paths taken from this object
    // lead nowhere once it is gone.
    TempDir m_temp;
    Options m_options;
    fs::path m_tool;
    fs::path m_source;
    std::string m_before;
    RunResult m_result;
    bool m_user_unavailable = false;
};

// ---------------------------------------------------------------------------------------------
// Damaged and unusual database files.

// A sound database of many pages whose transfers table lies in its second half.
struct MultiPage {
    std::string bytes;
    // Byte offset at which the root page of transfers starts. The test needs it to prove that
    // cutting the file in half really removes that table.
    std::int64_t transfers_root_offset = 0;
};

// The filler goes in first because SQLite adds new pages at the end of the file: a table created
// afterwards gets a higher root page. The filler has 400 rows of 400 hex digits, which is 160000
// bytes of text on pages of 1024 bytes.
MultiPage multi_page_database(const fs::path& scratch) {
    const fs::path path = scratch / "multi_page.db";
    {
        // The block closes this connection before make_server_db works on the same file.
        Sqlite db(path);
        // page_size takes effect only while the database is still empty, so it comes before the
        // first CREATE TABLE. The offset computed below relies on the value 1024; change both
        // together.
        db.exec(
            "PRAGMA page_size = 1024;"
            "CREATE TABLE filler (id INTEGER PRIMARY KEY, v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
            " INSERT INTO filler SELECT i, hex(randomblob(200)) FROM n;");
    }
    make_server_db(path, {{std::int64_t{1}, std::string("Run")}},
                   std::vector<TransferRow>(50, TransferRow{std::int64_t{1}, std::string("abc")}));
    MultiPage database;
    {
        Sqlite db(path);
        const auto root = db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'transfers'");
        // SQLite numbers its pages from 1, so page n starts at (n - 1) * 1024. A root page of 170,
        // for example, would start at byte 173056.
        database.transfers_root_offset = (std::get<std::int64_t>(root) - 1) * 1024;
    }
    // Read after the block above has closed its connection. Only the bytes are needed from here
    // on; each case writes its own damaged variant of them.
    database.bytes = read_file(path);
    fs::remove(path);
    return database;
}

// The seed is fixed and the C++ standard lays down the output of std::mt19937, so each run of the
// test gets the same bytes and a failure can be repeated.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(20240305);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

struct FileCase {
    const char* what;
    // Writes the file at the given path. The folder above it already exists when this is called.
    std::function<void(const fs::path& database)> build;
    int status;
    const char* kind;  // error kind when the status is 1
};

TEST(HostileFiles, DamagedOrForeignDatabaseFilesEndCleanly) {
    TempDir scratch;
    const MultiPage database = multi_page_database(scratch.path());
    const std::string& sound = database.bytes;
    // Both assertions check the fixture, not the tool. If a change to the filler made the file
    // small or moved transfers into the first half, the cut would no longer test what its name
    // says.
    ASSERT_GT(sound.size(), 100U * 1024U);
    // Cut in half, the file loses the transfers table, which every run reads.
    ASSERT_GT(database.transfers_root_offset, static_cast<std::int64_t>(sound.size() / 2));
    // An SQLite file begins with a 16-byte header string, and the replacement text is also 16
    // bytes long, so the rest of that file keeps its place. A file of zero bytes, by contrast, is
    // a valid empty database to SQLite, which is why it ends in a missing table and not in a
    // DatabaseError.
    const FileCase cases[] = {
        {"a multi-page database cut in half",
         [&](const fs::path& p) { write_file(p, sound.substr(0, sound.size() / 2)); }, 1, "DatabaseError"},
        {"its first 16 bytes overwritten",
         [&](const fs::path& p) { write_file(p, "NOT A DATABASE!!" + sound.substr(16)); }, 1, "DatabaseError"},
        {"random bytes", [](const fs::path& p) { write_file(p, random_bytes(8192)); }, 1, "DatabaseError"},
        {"plain text",
         [](const fs::path& p) {
             // The loop writes 200 lines of 36 bytes, 7200 in all. That is longer than the
             // 100-byte header of an SQLite file, so the content, not a lack of bytes, is what
             // makes it no database.
             std::string text;
             for (int i = 0; i < 200; ++i)
                 text += "this line is not part of a database\n";
             write_file(p, text);
         },
         1, "DatabaseError"},
        {"an empty file", [](const fs::path& p) { write_file(p, ""); }, 1, "TableNotFoundException"},
        {"a database in WAL mode", [](const fs::path& p) { server_db(p, "wal", "PRAGMA journal_mode = WAL;"); }, 0, ""},
        {"a database in WAL mode whose rule fails",
         [](const fs::path& p) {
             // This database opens well and fails only at its settings, which are not JSON.
             // failed_with() then also checks that no -wal or -shm file stays behind in the
             // output.
             server_db(p, "wal",
                       "PRAGMA journal_mode = WAL;"
                       "CREATE TABLE app_config (id INTEGER PRIMARY KEY, settings TEXT);"
                       "INSERT INTO app_config VALUES (1, 'not json');");
         },
         1, "JsonDecodeError"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostileRun run([&](const fs::path& source) {
            // Made here because several builders only write a file and rely on the folder being
            // there.
            fs::create_directories(source / "site");
            c.build(source / "site" / "data.db");
        });
        if (c.status == 0) {
            EXPECT_TRUE(run.succeeded());
            EXPECT_EQ(integrity_of(run.output() / "site" / "data.sanitized0.db"), "ok");
        } else {
            EXPECT_TRUE(run.failed_with(c.kind));
        }
    }
}

TEST(HostileFiles, WalAndShmFilesBesideTheSourceAreReplayedInTheCopyNotTouched) {
    // The main file holds the transfers; later rows are only in the -wal file beside it.
    HostileRun run([](const fs::path& source) {
        // The database lives in a folder of its own, outside the source, while the connection is
        // open. The source receives only plain copies of its files, so nothing but the tool can
        // touch them during the run.
        TempDir live;
        const fs::path path = live / "data.db";
        make_server_db(path, {{std::int64_t{1}, std::string("Hostile run")}}, {{std::int64_t{1}, std::string("main")}});
        // This connection has to stay open until the files are copied: closing the last connection
        // to a WAL database moves the WAL into the main file and deletes the -wal and -shm files.
        // Being declared after the folder, it is also closed before the folder is removed.
        Sqlite db(path);
        // With automatic checkpoints off, the inserted row stays in the -wal file and is not moved
        // into the main one.
        db.exec(
            "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
            "INSERT INTO transfers (job_run_id, folderid) VALUES (1, 'onlyinwal');");
        fs::create_directories(source / "site");
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::copy_file(live.path() / (std::string("data.db") + suffix),
                          source / "site" / (std::string("data.db") + suffix));
        }
        // Proves that the fixture holds something in its WAL. Without that, the run would only be
        // tested on an ordinary database.
        ASSERT_GT(fs::file_size(source / "site" / "data.db-wal"), 0U);
    });
    // This includes the fingerprint of the source, hence the -wal and -shm files beside the
    // database, and the absence of such files in the output.
    ASSERT_TRUE(run.succeeded());
    // The WAL's committed transaction is part of the copy.
    EXPECT_EQ(read_file(run.output() / "site" / "transfers_info.json"),
              R"({"MAIN": "Hostile run", "ONLYINWAL": "Hostile run"})");
    EXPECT_EQ(integrity_of(run.output() / "site" / "data.sanitized0.db"), "ok");
}

struct EntryCase {
    const char* what;
    std::function<void(const fs::path& site)> build;
};

TEST(HostileFiles, QualifyingNamesThatAreNoRegularFileFailWithOneLine) {
    // Each entry bears the name data.db, which the walk takes for a database, but none leads to a
    // regular file. Opening a named pipe for reading blocks until a writer comes, so a tool that
    // opened the entry before looking at its type would hang here.
    const EntryCase cases[] = {
        {"a link to itself", [](const fs::path& site) { fs::create_symlink("data.db", site / "data.db"); }},
        {"two links pointing at each other",
         [](const fs::path& site) {
             fs::create_symlink("other", site / "data.db");
             fs::create_symlink("data.db", site / "other");
         }},
        {"a dangling link", [](const fs::path& site) { fs::create_symlink("missing.db", site / "data.db"); }},
        {"a named pipe", [](const fs::path& site) { ASSERT_EQ(::mkfifo((site / "data.db").c_str(), 0644), 0); }},
        {"a socket",
         [](const fs::path& site) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             // The braces set the whole structure to zero, which also provides the zero byte after
             // the path copied in below.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (site / "data.db").string();
             // sun_path is a short fixed array, 108 bytes on Linux. The strict comparison leaves
             // room for the closing zero, and a long temporary path fails here instead of being
             // written past the end.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::copy(path.begin(), path.end(), address.sun_path);
             // bind() creates the socket's file, which stays in the folder after the descriptor is
             // closed. EXPECT rather than ASSERT lets the close that follows run even if bind()
             // fails.
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         }},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostileRun run([&](const fs::path& source) {
            fs::create_directories(source / "site");
            c.build(source / "site");
        });
        EXPECT_TRUE(run.failed_with("FileSystemError"));
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile identifiers.

const std::vector<std::string>& hostile_names() {
    // The fixture and the checks share this list and its order: a position in it is the column
    // number given to hostile_value(). The names serve as table and as column names, so they have
    // to differ from each other, from jobs and from id even without regard to case. "id "
    // qualifies because of its trailing space.
    static const std::vector<std::string> names = {
        "a\"; DROP TABLE jobs; --",
        "select",
        "x\"y",
        "to ken",
        "it's",
        "semi;colon",
        "[bracket]",
        "back`tick",
        "?1",
        ":name",
        "@at",
        "$dollar",
        "--",
        "/*",
        "NULL",
        "id ",
        "ünï cödé",
        "%s%n",
    };
    return names;
}

// The values of row `row` of a table with the hostile columns.
std::string hostile_value(std::size_t column, int row) {
    // Row 2, column 3 gives v2c3'); DELETE FROM jobs; -- as its text. Pasted into SQL without
    // escaping, it would end the string and empty jobs, which the test compares with the source;
    // the numbers reveal a value that landed in the wrong cell.
    return "v" + std::to_string(row) + "c" + std::to_string(column) + "'); DELETE FROM jobs; --";
}

// An empty replaced_column leaves that column out. Otherwise it comes second, right after id, and
// the checks depend on this position when they read the rows back.
std::string hostile_table_sql(const std::string& table, const std::string& replaced_column) {
    std::string sql = "CREATE TABLE " + sql_name(table) + " (id INTEGER PRIMARY KEY";
    if (!replaced_column.empty()) sql += ", " + sql_name(replaced_column) + " TEXT";
    for (const std::string& name : hostile_names())
        sql += ", " + sql_name(name) + " TEXT";
    sql += ");";
    for (int row = 1; row <= 2; ++row) {
        sql += "INSERT INTO " + sql_name(table) + " VALUES (" + std::to_string(row);
        // The doubled quote stands for one, so the stored value is x'); DROP TABLE jobs; -- and
        // the rule has to read a cell that itself looks like SQL.
        if (!replaced_column.empty()) sql += ", 'x''); DROP TABLE jobs; --'";
        for (std::size_t column = 0; column < hostile_names().size(); ++column) {
            std::string value = hostile_value(column, row);
            // The quotes are doubled so that the fixture stores the value as it is; the statement
            // inside must reach the tool as data and must not run while the source is being built.
            std::string escaped;
            for (char c : value)
                escaped += c == '\'' ? std::string("''") : std::string(1, c);
            sql += ", '" + escaped + "'";
        }
        sql += ");";
    }
    return sql;
}

struct ChangedTable {
    const char* table;
    const char* column;
    // Judges the form of the replacement only, since the value itself is not known in advance.
    std::function<::testing::AssertionResult(const std::string&)> shaped;
};

TEST(HostileNames, QuotedAndKeywordIdentifiersAreOnlyNames) {
    const ChangedTable changed[] = {
        {"bootstrap_tokens", "token",
         [](const std::string& value) {
             // The << binds more tightly than the conditional operator, so the value is added to
             // the failure alone.
             return is_token(value) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << value;
         }},
        {"web_hooks", "url", [](const std::string& value) { return has_shape(value, "http://{L}:{P}/"); }},
    };
    HostileRun run([&](const fs::path& source) {
        // jobs is the table that the statements hidden in names and values aim at. It has to come
        // through with both rows unchanged.
        std::string sql =
            "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT);"
            "INSERT INTO jobs VALUES (1, 'Project sync'), (2, 'Nightly backup');";
        // Each name becomes a table, and each of these tables has all the names as columns, so a
        // name is tried in both places. The two tables that rules change get the same columns
        // beside the replaced one.
        for (const std::string& name : hostile_names())
            sql += hostile_table_sql(name, "");
        for (const ChangedTable& table : changed)
            sql += hostile_table_sql(table.table, table.column);
        sql += "CREATE INDEX " + sql_name("i\"; DROP TABLE jobs; --") + " ON bootstrap_tokens (" + sql_name("to ken") +
               ");";
        sql += "CREATE VIEW " + sql_name("v'; DROP TABLE jobs; --") + " AS SELECT " + sql_name("select") +
               " FROM bootstrap_tokens;";
        server_db(source / "site" / "data.db", "names", sql);
    });
    ASSERT_TRUE(run.succeeded());
    const fs::path copy_path = run.output() / "site" / "data.sanitized0.db";
    ASSERT_EQ(integrity_of(copy_path), "ok");
    // Opened only after succeeded() has compared the fingerprint, so nothing this connection does
    // to the source can be taken for a change by the tool.
    Sqlite source(run.source() / "site" / "data.db");
    Sqlite copy(copy_path);
    const std::string log = run.log();

    // The SQL text of each object must be the same, index and view included. rootpage is left out
    // of the query, since a copy may lay out its pages differently without any difference in
    // content.
    EXPECT_EQ(copy.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
              source.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"));
    EXPECT_EQ(copy.query("SELECT * FROM jobs ORDER BY id"), source.query("SELECT * FROM jobs ORDER BY id"));
    for (const std::string& name : hostile_names()) {
        SCOPED_TRACE(name);
        // The name is expected exactly as it is, without escaping its own quotes: for it's, the
        // line reads Unknown table 'it's'.
        EXPECT_GE(count_lines_containing(log, "WARNING [Table] Unknown table '" + name +
                                                  "'. It won't be sanitized. Make sure it doesn't have sensitive data"),
                  1U);
        const std::string select = "SELECT * FROM " + sql_name(name) + " ORDER BY id";
        EXPECT_EQ(copy.query(select), source.query(select));
    }
    for (const ChangedTable& table : changed) {
        SCOPED_TRACE(table.table);
        EXPECT_EQ(count_lines_containing(log, std::string("Unknown table '") + table.table + "'"), 0U);
        const auto rows = copy.query(std::string("SELECT * FROM ") + table.table + " ORDER BY id");
        ASSERT_EQ(rows.size(), 2U);
        for (std::size_t row = 0; row < rows.size(); ++row) {
            // A row holds the id, the replaced value and then the listed columns, which explains
            // the + 2 here and in the loop below.
            ASSERT_EQ(rows[row].size(), hostile_names().size() + 2);
            EXPECT_EQ(rows[row][0], CellValue(static_cast<std::int64_t>(row + 1)));
            EXPECT_TRUE(table.shaped(text_of(rows[row][1])));
            for (std::size_t column = 0; column < hostile_names().size(); ++column) {
                // The rule may change its own column only; the neighbours in the same row keep
                // their text.
                EXPECT_EQ(rows[row][column + 2], CellValue(hostile_value(column, static_cast<int>(row + 1))))
                    << hostile_names()[column];
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile cells.

std::string nested_arrays(std::size_t depth) {
    // A depth of 3 gives [[[]]].
    return std::string(depth, '[') + std::string(depth, ']');
}

// A depth of 2 gives {"a":{"a":1}}. A level takes six characters, five to open and one to close,
// so 100000 levels make 600001 bytes with the 1 in the middle.
std::string nested_objects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += '1';
    return text + std::string(depth, '}');
}

// A parser that recursed once for each level could run out of stack at this depth, which would end
// the process with a signal instead of an error line.
constexpr std::size_t HOSTILE_DEPTH = 100000;

struct JsonColumn {
    const char* table;
    const char* create;
    const char* insert;  // one row; "?" is the JSON cell
};

// Each table has a JSON column that a rule reads. Those columns are declared without a type, so
// SQLite keeps a bound text as text and a bound blob as a blob. app_config has to stay first,
// because another test takes it by its index 0.
const JsonColumn JSON_COLUMNS[] = {
    {"app_config", "CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings);",
     "INSERT INTO app_config VALUES (1, 'main', ?)"},
    {"trackers", "CREATE TABLE trackers (id INTEGER PRIMARY KEY, name TEXT, body_json);",
     "INSERT INTO trackers VALUES (1, 'tracker', ?)"},
    {"profiles", "CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings);",
     "INSERT INTO profiles VALUES (1, 'profile', ?)"},
    {"storage_configs", "CREATE TABLE storage_configs (id INTEGER PRIMARY KEY, name TEXT, type TEXT, config);",
     "INSERT INTO storage_configs VALUES (1, 'bucket', 's3', ?)"},
    {"clients", "CREATE TABLE clients (id INTEGER PRIMARY KEY, _type TEXT, name TEXT, advanced_settings);",
     "INSERT INTO clients VALUES (1, 'ProxyModel', 'proxy', ?)"},
};

TEST(HostileCells, JsonNestedAHundredThousandLevelsDeepIsADecodeError) {
    struct Shape {
        const char* what;
        CellValue cell;
    };
    const std::string arrays = "{\"a\": " + nested_arrays(HOSTILE_DEPTH) + "}";
    // Each shape is well-formed JSON with an object at the top, so the depth is the only ground
    // for refusing it.
    const std::string objects = nested_objects(HOSTILE_DEPTH);
    const Shape shapes[] = {
        {"arrays in an object, text", arrays},
        {"objects, text", objects},
        {"objects, blob", Blob{std::vector<unsigned char>(objects.begin(), objects.end())}},
    };
    for (const JsonColumn& column : JSON_COLUMNS) {
        // Five tables with three shapes make 15 separate runs, each with its own workspace, so a
        // failure names one table and one shape.
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(column.table) + ": " + shape.what);
            HostileRun run([&](const fs::path& source) {
                const fs::path path = source / "site" / "data.db";
                server_db(path, "deep", column.create);
                Sqlite db(path);
                // The cell is bound as a parameter, which keeps its storage class and spares the
                // fixture a literal of several hundred thousand characters.
                db.exec(column.insert, {shape.cell});
            });
            EXPECT_TRUE(run.failed_with("JsonDecodeError"));
        }
    }
}

TEST(HostileCells, DeepButModestNestingSurvivesARewrite) {
    // The counterpart of the previous test: 500 levels have to be parsed and also written back
    // when another value of the same document is replaced.
    const std::string deep = nested_arrays(500);
    HostileRun run([&](const fs::path& source) {
        const fs::path path = source / "site" / "data.db";
        server_db(path, "deep", JSON_COLUMNS[0].create);
        Sqlite db(path);
        db.exec(JSON_COLUMNS[0].insert,
                {std::string(R"({"clientconfig": {"host": "10.1.2.3"}, "deep": )") + deep + "}"});
    });
    ASSERT_TRUE(run.succeeded());
    Sqlite copy(run.output() / "site" / "data.sanitized0.db");
    // The text is checked in three parts: a fixed head, the replaced address and a fixed tail.
    // Head and tail must come back byte for byte, so the rewrite may not touch the spacing, the
    // key order or the nested arrays.
    const std::string settings = copy.text("SELECT settings FROM app_config");
    const std::string head = R"({"clientconfig": {"host": ")";
    const std::string tail = std::string(R"("}, "deep": )") + deep + "}";
    // Guards the arithmetic below. With a shorter text, the size minus the tail's size could wrap
    // around and substr() would throw; the strict comparison also leaves at least one character
    // for the address.
    ASSERT_GT(settings.size(), head.size() + tail.size());
    EXPECT_EQ(settings.substr(0, head.size()), head);
    EXPECT_EQ(settings.substr(settings.size() - tail.size()), tail);
    EXPECT_TRUE(is_local_address(settings.substr(head.size(), settings.size() - head.size() - tail.size())));
}

TEST(HostileCells, UnregisteredTablesKeepHugeDeepAndUndecodableCellsAsTheyAre) {
    // hex() writes two digits for each byte, so the fixture asks randomblob() for half of this:
    // 26214400 random bytes become 52428800 characters.
    constexpr std::int64_t BIG_TEXT_BYTES = 50LL * 1024 * 1024;
    HostileRun run([&](const fs::path& source) {
        const fs::path path = source / "site" / "data.db";
        // CAST from a blob to TEXT keeps the bytes without checking them, which is how text that
        // is not valid UTF-8 gets into row 3. Row 4 has zero bytes inside its text, so copying it
        // as a C string would cut it after the first character.
        server_db(path, "cells",
                  "CREATE TABLE attachments (id INTEGER PRIMARY KEY, body);"
                  "INSERT INTO attachments VALUES (1, hex(randomblob(" +
                      std::to_string(BIG_TEXT_BYTES / 2) +
                      ")));"
                      "INSERT INTO attachments VALUES (3, CAST(x'fffe41c328eda080' AS TEXT));"
                      "INSERT INTO attachments VALUES (4, CAST(x'61006200' AS TEXT));");
        Sqlite db(path);
        db.exec("INSERT INTO attachments VALUES (2, ?)", {nested_objects(HOSTILE_DEPTH)});
    });
    ASSERT_TRUE(run.succeeded());
    EXPECT_GE(count_lines_containing(run.log(), "Unknown table 'attachments'"), 1U);
    Sqlite source(run.source() / "site" / "data.db");
    Sqlite copy(run.output() / "site" / "data.sanitized0.db");
    // length() counts characters, and hex digits take one byte each, so it equals the size in
    // bytes here.
    EXPECT_EQ(std::get<std::int64_t>(copy.scalar("SELECT length(body) FROM attachments WHERE id = 1")), BIG_TEXT_BYTES);
    const auto source_rows = source.query("SELECT id, body FROM attachments ORDER BY id");
    // Sorted by id because row 2 is inserted last; the comparison pairs the rows by position.
    const auto copy_rows = copy.query("SELECT id, body FROM attachments ORDER BY id");
    ASSERT_EQ(copy_rows.size(), 4U);
    ASSERT_EQ(source_rows.size(), 4U);
    for (std::size_t i = 0; i < copy_rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(copy_rows[i][0], source_rows[i][0]);
        // Compared whole; only the shape is printed.
        EXPECT_TRUE(copy_rows[i][1] == source_rows[i][1])
            << "copy: " << describe(copy_rows[i][1]) << ", source: " << describe(source_rows[i][1]);
        // Text must still be text: these bytes would also fit in a blob, but that would change how
        // the customer's column reads.
        EXPECT_EQ(storage_class(copy_rows[i][1]), "text");
    }
    EXPECT_EQ(integrity_of(run.output() / "site" / "data.sanitized0.db"), "ok");
}

struct Utf8Case {
    const char* what;
    const char* sql;     // after the transfers; the bad cell is CAST(x'..' AS TEXT)
    const char* column;  // the column the error names
};

TEST(HostileCells, InvalidUtf8InACellARuleReadsIsOneClearError) {
    // Each cell breaks UTF-8 in a different way and sits in a column that a rule reads. In a table
    // without a rule such bytes are copied as they are; here they have to stop the run.
    const Utf8Case cases[] = {
        {"a lone 0xFF in an e-mail",
         "CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);"
         "INSERT INTO notification_destinations VALUES (1, 'mail', CAST(x'ff' AS TEXT));",
         "email"},
        {"an address cut inside a character",
         "CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);"
         "INSERT INTO notification_destinations VALUES (1, 'mail', 'user@host.com' || CAST(x'c3' AS TEXT));",
         "email"},
        {"an overlong slash in an e-mail",
         "CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);"
         "INSERT INTO notification_destinations VALUES (1, 'mail', CAST(x'c0af' AS TEXT));",
         "email"},
        {"an encoded surrogate in a user name",
         "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username, name, email);"
         "INSERT INTO access_control_entries VALUES (1, 'user', CAST(x'eda080' AS TEXT), 'n', 'a@b.com');",
         "username"},
        {"a stray continuation byte in a token",
         "CREATE TABLE bootstrap_tokens (id INTEGER PRIMARY KEY, token TEXT);"
         "INSERT INTO bootstrap_tokens VALUES (1, CAST(x'8041' AS TEXT));",
         "token"},
        {"0xFE inside the JSON text of the settings",
         "CREATE TABLE app_config (id INTEGER PRIMARY KEY, settings TEXT);"
         "INSERT INTO app_config VALUES (1, CAST(x'7b2261223a22fe227d' AS TEXT));",
         "settings"},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostileRun run([&](const fs::path& source) { server_db(source / "site" / "data.db", "utf", c.sql); });
        EXPECT_TRUE(run.failed_with("DatabaseError"));
        const std::string line = run.error_line();
        // The column is looked for with its quotes, so that the same word elsewhere in the message
        // does not count.
        EXPECT_NE(line.find(std::string("'") + c.column + "'"), std::string::npos) << line;
        // Each cell above contains at least one of these bytes, so an error line that printed the
        // cell as it is would be caught.
        for (unsigned char byte : {0xFF, 0xFE, 0xC3, 0xC0, 0xED, 0x80}) {
            EXPECT_FALSE(has_byte_above_ascii(line, byte)) << "the cell's bytes are in the error line";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile trees.

TEST(HostileTree, SymbolicLinkLoopsDoNotStopTheWalk) {
    HostileRun run([](const fs::path& source) {
        fs::create_directories(source / "loop");
        // a and b lead to each other and cannot be resolved, while up, self and root lead back to
        // folders of this tree. A walk that followed the latter would meet the same databases
        // again under ever longer paths.
        fs::create_symlink("b", source / "loop" / "a");
        fs::create_symlink("a", source / "loop" / "b");
        fs::create_directory_symlink("..", source / "loop" / "up");
        fs::create_directory_symlink(".", source / "loop" / "self");
        fs::create_directory_symlink(source, source / "loop" / "root");
        // A real folder beside the links has to be processed all the same: the walk passes over
        // the links, not over the folder that holds them.
        server_db(source / "loop" / "deeper" / "history.db", "deeper");
        server_db(source / "zz" / "data.db", "zz");
    });
    ASSERT_TRUE(run.succeeded());
    // The lists are compared whole, so a copy made through a link, such as one below loop/up,
    // would appear as an extra entry.
    EXPECT_EQ(
        entries_containing(run.output(), ".sanitized"),
        (std::vector<std::string>{"data.sanitized0.db", "loop/deeper/history.sanitized0.db", "zz/data.sanitized0.db"}));
    EXPECT_EQ(
        entries_containing(run.output(), "transfers_info"),
        (std::vector<std::string>{"loop/deeper/transfers_info.json", "transfers_info.json", "zz/transfers_info.json"}));
    for (const char* copy : {"loop/deeper/history.sanitized0.db", "zz/data.sanitized0.db"}) {
        EXPECT_EQ(integrity_of(run.output() / copy), "ok") << copy;
    }
    for (const char* link : {"a", "b", "up", "self", "root"}) {
        // symlink_status() looks at the link itself. A plain exists() would follow it and report a
        // link that leads nowhere as absent, hiding a link that had been mirrored.
        EXPECT_FALSE(fs::exists(fs::symlink_status(run.output() / "loop" / link))) << link;
    }
}

// The log line of a folder below the source that cannot be listed, as the log writes it.
std::string skipped_folder(const std::string& logged_path, int error) {
    // The reason comes from the system's own message for the error number, so the expected line
    // does not depend on a wording fixed here. The path has to be passed in already escaped, as
    // the log shows it.
    return "Cannot list the folder '" + logged_path + "': " + std::generic_category().message(error) +
           "; its databases and subfolders were skipped";
}

// The messages of the Sanitizer's WARNING lines of a text (the walk's; a table's are the Table's).
std::vector<std::string> walk_warnings(const std::string& text) {
    std::vector<std::string> warnings;
    for (const LogLine& line : parse_log(text)) {
        // Selecting by logger lets a test compare the whole list for equality, although the same
        // run also warns about unknown tables.
        if (line.level == "WARNING" && line.logger == "Sanitizer") warnings.push_back(line.message);
    }
    return warnings;
}

// Who runs the tool where permissions must stop it: as root, the unprivileged user (nothing
// when there is none, and then `skip` says why); otherwise the test's own user.
struct PermissionRunner {
    std::optional<RunAs> user;
    std::string skip;
};

PermissionRunner permission_runner() {
    // Both fields stay empty: the test's own user will do, and there is nothing to skip. The
    // effective id is asked for because file permissions are checked against it.
    if (::geteuid() != 0) return {};
    const auto user = unprivileged_user();
    if (!user) return {std::nullopt, "running as root, and the system has no unprivileged user (nobody)"};
    return {user, ""};
}

// Lets another user reach `workspace`, and write into `tool_dir` beside the tool.
void open_for_another_user(const fs::path& workspace, const fs::path& tool_dir) {
    // Without read and search rights on the workspace, the other user could reach neither the tool
    // nor the source. Only this folder is changed, so a folder that a test has locked inside it
    // stays locked.
    fs::permissions(workspace, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(tool_dir, fs::perms::all);
}

// Runs the tool as `user` (nothing when the process cannot become that user), or as the
// test's own user.
std::optional<RunResult> run_tool(const fs::path& tool, const std::vector<std::string>& arguments,
                                  const std::optional<RunAs>& user) {
    // This branch always gives a result, so a test that finds none knows that the switch to
    // another user failed.
    if (!user) return run_program(tool, arguments);
    return run_program_as(user->uid, user->gid, tool, arguments);
}

TEST(HostileTree, UnreadableFolderIsNamedInAWarningAndUnreadableDatabaseFails) {
    // Permissions do not stop root: as root, the tool runs as an unprivileged user.
    const PermissionRunner runner = permission_runner();
    if (!runner.skip.empty()) GTEST_SKIP() << runner.skip;
    HostileRun::Options options;
    options.user = runner.user;
    {
        HostileRun run(
            [](const fs::path& source) {
                server_db(source / "locked" / "data.db", "locked");
                // Lies below a folder that cannot be listed, so the tool cannot learn of it. The
                // log must not mention it in any way.
                server_db(source / "locked" / "inner" / "data.db", "inner");
                server_db(source / "open" / "data.db", "open");
                // The line break in the name has to appear in the log as the two characters \n, or
                // the warning would fall apart into two lines.
                server_db(source / "lock\ned" / "history.db", "newline");
                // A link is not entered, so it says nothing, whatever it leads to.
                fs::create_directory_symlink("locked", source / "link_to_locked");
                // The locks come last. When the test is not root, they bind the test as well, and
                // it could no longer create anything in these folders.
                fs::permissions(source / "locked", fs::perms::none);
                fs::permissions(source / "lock\ned", fs::perms::none);
            },
            options);
        if (run.user_unavailable()) GTEST_SKIP() << "running as root, and cannot switch to the unprivileged user";
        // Checked while still locked, as the fingerprint was taken; the folder of the
        // workspace restores permissions when it is removed.
        EXPECT_TRUE(run.succeeded());
        EXPECT_EQ(entries_containing(run.output(), ".sanitized"),
                  (std::vector<std::string>{"data.sanitized0.db", "open/data.sanitized0.db"}));
        EXPECT_FALSE(fs::exists(run.output() / "locked"));
        // Each folder once, in a line of its own, the one below it not at all.
        std::vector<std::string> warnings = walk_warnings(run.result().err);
        std::sort(warnings.begin(), warnings.end());
        // The expected list is in sorted order too: after the common "lock", the backslash (0x5C)
        // comes before the e (0x65).
        EXPECT_EQ(warnings, (std::vector<std::string>{
                                skipped_folder((run.source() / "lock\\ned").string(), EACCES),
                                skipped_folder((run.source() / "locked").string(), EACCES),
                            }))
            << run.result().err;
        EXPECT_EQ(count_lines_containing(run.log(), "inner"), 0U) << run.log();
    }
    {
        // Here user_unavailable() needs no second look: if the switch had failed, GTEST_SKIP in
        // the block above would already have left the test.
        HostileRun run(
            [](const fs::path& source) {
                server_db(source / "site" / "data.db", "locked");
                fs::permissions(source / "site" / "data.db", fs::perms::none);
            },
            options);
        // A folder that cannot be listed costs a warning, but a database that was found and cannot
        // be read ends the run.
        EXPECT_TRUE(run.failed_with("FileSystemError"));
    }
}

TEST(HostileTree, WriteRulesNamesAnUnreadableFolderInAWarningAndDraftsTheOthers) {
    const PermissionRunner runner = permission_runner();
    if (!runner.skip.empty()) GTEST_SKIP() << runner.skip;
    TempDir temp;
    const fs::path tool = install_tool(temp / "tool");
    const fs::path source = temp / "source";
    server_db(source / "open" / "data.db", "open",
              "CREATE TABLE open_notes (id INTEGER PRIMARY KEY, note TEXT);"
              "INSERT INTO open_notes VALUES (1, 'a plain note');");
    server_db(source / "locked" / "data.db", "locked",
              "CREATE TABLE locked_notes (id INTEGER PRIMARY KEY, note TEXT);"
              "INSERT INTO locked_notes VALUES (1, 'a plain note');");
    fs::permissions(source / "locked", fs::perms::none);
    open_for_another_user(temp.path(), tool.parent_path());
    // With - as its target, the draft goes to standard output, where the checks below look for it.
    const auto result = run_tool(tool, {"--write-rules", "-", source.string()}, runner.user);
    if (!result) GTEST_SKIP() << "running as root, and cannot switch to the unprivileged user";
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_EQ(result->signal, 0);
    EXPECT_TRUE(other_lines(result->err).empty()) << result->err;
    EXPECT_EQ(walk_warnings(result->err),
              std::vector<std::string>{skipped_folder((source / "locked").string(), EACCES)})
        << result->err;
    EXPECT_NE(result->out.find("open_notes:"), std::string::npos) << result->out;
    // The locked database must leave no trace in the draft; its folder is named in the warning
    // only.
    EXPECT_EQ(result->out.find("locked_notes"), std::string::npos) << result->out;
    // Drafting rules makes no copies, so it must not create the output folder either.
    EXPECT_FALSE(fs::exists(tool.parent_path() / "sanitizer_output"));
}

// A chain of folders below `top`, each with the longest name a folder may have, whose paths
// pass the system's limit (PATH_MAX) from one level on. No call takes such a path whole: the
// chain is made and removed one level at a time, through descriptors, and TempDir, which
// removes by whole paths, finds it gone.
class DeepFolders {
public:
    // With `database` (the bytes of a file), the deepest folder holds it as data.db.
    explicit DeepFolders(const fs::path& top, const std::string& database = "") : m_top(top) {
        fs::create_directories(top);
        int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(folder, 0) << top;
        fs::path path = top;
        // One level past the first too long, so that the skipped folder has one of its own.
        for (bool past = false; !past;) {
            // Looks at what earlier passes found, so the pass that meets the first path too long
            // still allows one more. With a top path of 40 bytes, names of 255 and a PATH_MAX of
            // 4096, level 16 reaches 40 + 16 * 256 = 4136 and level 17 is the last.
            past = !m_first_too_long.empty();
            const std::string name = level_name(m_levels);
            EXPECT_EQ(::mkdirat(folder, name.c_str(), 0755), 0) << std::strerror(errno);
            const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            EXPECT_GE(next, 0) << std::strerror(errno);
            ::close(folder);
            // Only the newest folder stays open. The next level is created relative to its
            // descriptor, so the system is handed a single name and not the whole path.
            folder = next;
            ++m_levels;
            path /= name;
            // PATH_MAX includes the closing zero byte, so a path of exactly that many characters
            // is already one too long; hence >= and not >.
            if (m_first_too_long.empty() && path.native().size() >= PATH_MAX) m_first_too_long = path;
        }
        m_deepest = path;
        if (!database.empty()) {
            const int file = ::openat(folder, "data.db", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            EXPECT_GE(file, 0) << std::strerror(errno);
            EXPECT_EQ(::write(file, database.data(), database.size()), static_cast<ssize_t>(database.size()));
            ::close(file);
        }
        ::close(folder);
    }
    ~DeepFolders() {
        // Opens the chain again from the top and keeps every descriptor, because a folder has to
        // be empty before it can go: removal runs from the bottom up, each folder through the
        // descriptor of its parent. The descent stops at the first folder that cannot be opened.
        std::vector<int> folders{::open(m_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        for (std::size_t level = 0; level < m_levels && folders.back() >= 0; ++level) {
            folders.push_back(::openat(folders.back(), level_name(level).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        // Without a database in the chain this call simply fails, and its result is ignored.
        if (folders.back() >= 0) ::unlinkat(folders.back(), "data.db", 0);
        // folders[0] is the top, so folders[level] is the folder named level_name(level - 1). The
        // loop ends before 0: the top itself has a short path and is left for TempDir.
        for (std::size_t level = folders.size() - 1; level > 0; --level) {
            ::close(folders[level]);
            ::unlinkat(folders[level - 1], level_name(level - 1).c_str(), AT_REMOVEDIR);
        }
        ::close(folders.front());
    }
    // A copy would remove the same chain in its destructor while the original was still in use.
    DeepFolders(const DeepFolders&) = delete;
    DeepFolders& operator=(const DeepFolders&) = delete;

    // The first folder whose path the system does not take, and the deepest one.
    const fs::path& first_too_long() const { return m_first_too_long; }
    const fs::path& deepest() const { return m_deepest; }

private:
    static std::string level_name(std::size_t level) {
        // The number is padded in front with d up to NAME_MAX characters: with a limit of 255,
        // level 12 is 253 times d and then 12. The destructor rebuilds the names from the level
        // alone, so the result must depend on nothing else.
        const std::string number = std::to_string(level);
        return std::string(NAME_MAX - number.size(), 'd') + number;
    }

    fs::path m_top;
    std::size_t m_levels = 0;
    fs::path m_first_too_long;
    fs::path m_deepest;
};

TEST(HostileTree, AFolderPastThePathLimitIsNamedInAWarningAndTheWalkGoesOn) {
    TempDir temp;
    std::string database;
    {
        TempDir scratch;
        server_db(scratch / "data.db", "deepest");
        // The database is built at a short path and carried over as bytes, since SQLite could not
        // open it by name at the bottom of the chain.
        database = read_file(scratch / "data.db");
    }
    const fs::path tool = install_tool(temp / "tool");
    const fs::path source = temp / "source";
    fs::create_directories(source);
    make_simple_db(source / "data.db", "good", "Good run");
    server_db(source / "open" / "data.db", "open",
              "CREATE TABLE open_notes (id INTEGER PRIMARY KEY, note TEXT);"
              "INSERT INTO open_notes VALUES (1, 'a plain note');");
    // Declared after temp, so it is destroyed first and the chain is gone by the time TempDir
    // removes the workspace.
    const DeepFolders deep(source / "deep", database);
    const std::string warning = skipped_folder(deep.first_too_long().string(), ENAMETOOLONG);

    const RunResult run = run_program(tool, {source.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_TRUE(other_lines(run.err).empty()) << run.err;
    // Exactly one warning, for the first folder past the limit. The level below it, with its
    // database, is skipped along with it and not named.
    EXPECT_EQ(walk_warnings(run.err), std::vector<std::string>{warning});
    const fs::path output = fs::canonical(tool).parent_path() / "sanitizer_output";
    EXPECT_EQ(lines_of(read_file(output / "output.log")), lines_of(run.err));
    EXPECT_EQ(entries_containing(output, ".sanitized"),
              (std::vector<std::string>{"data.sanitized0.db", "open/data.sanitized0.db"}));
    EXPECT_FALSE(fs::exists(output / "deep"));
    for (const char* copy : {"data.sanitized0.db", "open/data.sanitized0.db"}) {
        EXPECT_EQ(integrity_of(output / copy), "ok") << copy;
    }

    // The draft of a rules file walks the same way.
    const RunResult draft = run_program(tool, {"--write-rules", "-", source.string()});
    EXPECT_EQ(draft.status, 0) << draft.err;
    EXPECT_EQ(walk_warnings(draft.err), std::vector<std::string>{warning});
    EXPECT_NE(draft.out.find("open_notes:"), std::string::npos) << draft.out;
}

struct SourceCase {
    const char* what;
    // Makes the source below the workspace and gives its path.
    std::function<fs::path(const fs::path& workspace)> build;
    bool needs_permissions;  // only another user's run shows the fault
    int error;               // the system's reason
};

TEST(HostileTree, ASourceFolderThatCannotBeListedIsOneErrorAndCreatesNothing) {
    const PermissionRunner runner = permission_runner();
    // Lives outside the cases because the chain has to outlast the build function that makes it
    // and remain until the tool has run.
    std::optional<DeepFolders> deep;
    const SourceCase cases[] = {
        {"a folder of another user, owner-only",
         [](const fs::path& workspace) {
             const fs::path source = workspace / "source";
             server_db(source / "data.db", "abc");
             // The test's own folder: without even the owner's rights when the test is not root.
             fs::permissions(source, ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::none);
             return source;
         },
         true, EACCES},
        {"a folder inside one that may not be searched, its name escaped",
         [](const fs::path& workspace) {
             const fs::path closed = workspace / "closed";
             server_db(closed / "source\x1b[2J" / "data.db", "abc");
             // Read and write without the execute right: nothing below such a folder can be
             // reached, so listing the source inside it fails although the source's own
             // permissions are untouched.
             fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write);
             return closed / "source\x1b[2J";
         },
         true, EACCES},
        {"a folder past the path limit",
         [&deep](const fs::path& workspace) {
             deep.emplace(workspace / "deep");
             return deep->deepest();
         },
         false, ENAMETOOLONG},
    };
    for (const SourceCase& c : cases) {
        for (const bool drafting : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (drafting ? ", --write-rules" : ""));
            // Moves on to the next case instead of skipping the whole test, since the case past
            // the path limit needs no other user.
            if (c.needs_permissions && !runner.skip.empty()) {
                std::cout << "skipped: " << runner.skip << "\n";
                continue;
            }
            TempDir temp;
            const fs::path tool = install_tool(temp / "tool");
            const fs::path source = c.build(temp.path());
            std::optional<RunAs> user;
            if (c.needs_permissions) {
                user = runner.user;
                open_for_another_user(temp.path(), tool.parent_path());
            }
            std::vector<std::string> arguments{source.string()};
            if (drafting) arguments.insert(arguments.begin(), {"--write-rules", "-"});
            const auto result = run_tool(tool, arguments, user);
            // The chain has to go while its workspace still exists and before TempDir tries to
            // remove it, and also before the early return on the next line. source holds its own
            // copy of the path, so it can still be used below.
            deep.reset();
            if (!result) GTEST_SKIP() << "running as root, and cannot switch to the unprivileged user";
            std::string shown = source.string();
            // The error line has to show the escape character as the four characters \x1b; printed
            // as it is, a terminal would act on it. The name contains just one, so a single
            // replacement is enough.
            if (const auto escape = shown.find('\x1b'); escape != std::string::npos) shown.replace(escape, 1, "\\x1b");
            EXPECT_EQ(result->status, 1);
            EXPECT_EQ(result->signal, 0);
            // The whole of standard error is compared, so a log line before or after the error
            // also fails the test.
            EXPECT_EQ(result->err, "FileSystemError: cannot list the source folder '" + shown +
                                       "': " + std::generic_category().message(c.error) + "\n");
            EXPECT_EQ(result->out, "");
            std::vector<std::string> beside_tool;
            for (const auto& entry : fs::directory_iterator(tool.parent_path()))
                beside_tool.push_back(entry.path().filename().string());
            // The tool must still be alone in its folder: no output folder and no log from a run
            // that could not list its source.
            EXPECT_EQ(beside_tool, std::vector<std::string>{tool.filename().string()});
        }
    }
}

struct BlockCase {
    const char* what;
    std::function<void(const fs::path& tool_dir)> block;
    std::vector<std::string> entries;  // of the tool's folder after the run, sorted
    // Checks that whatever was in the way is still there with the same type and content or target,
    // and was not replaced or written through.
    std::function<bool(const fs::path& tool_dir)> intact;
};

TEST(HostileTree, ABlockedOutputFolderIsOneFileSystemErrorAndCreatesNothing) {
    const BlockCase cases[] = {
        {"a regular file",
         [](const fs::path& dir) { write_file(dir / "sanitizer_output", "in the way"); },
         {"sanitize_databases", "sanitizer_output"},
         [](const fs::path& dir) {
             // symlink_status() does not follow links, so a link put in place of the file would
             // not pass as a regular file.
             return fs::is_regular_file(fs::symlink_status(dir / "sanitizer_output")) &&
                    read_file(dir / "sanitizer_output") == "in the way";
         }},
        {"a link to a regular file",
         [](const fs::path& dir) {
             write_file(dir / "target", "in the way");
             fs::create_symlink("target", dir / "sanitizer_output");
         },
         {"sanitize_databases", "sanitizer_output", "target"},
         [](const fs::path& dir) {
             return fs::read_symlink(dir / "sanitizer_output") == "target" &&
                    fs::is_regular_file(fs::symlink_status(dir / "target")) &&
                    read_file(dir / "target") == "in the way";
         }},
        {"a dangling link",
         [](const fs::path& dir) { fs::create_symlink("nowhere", dir / "sanitizer_output"); },
         {"sanitize_databases", "sanitizer_output"},
         [](const fs::path& dir) { return fs::read_symlink(dir / "sanitizer_output") == "nowhere"; }},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostileRun::Options options;
        options.earlier = false;
        options.prepare_tool = c.block;
        HostileRun run([](const fs::path& source) { server_db(source / "data.db", "blocked"); }, options);
        const fs::path dir = run.tool().parent_path();
        // Checked by hand rather than with failed_with(), which looks for copies and a log inside
        // the output folder; here that name is a file or a link that leads to no folder.
        EXPECT_EQ(run.result().status, 1);
        EXPECT_EQ(run.result().signal, 0);
        const auto lines = lines_of(run.result().err);
        // The error is the only line, so nothing was logged before the output folder was found to
        // be blocked.
        ASSERT_EQ(lines.size(), 1U) << run.result().err;
        EXPECT_EQ(lines[0].rfind("FileSystemError", 0), 0U) << lines[0];
        EXPECT_TRUE(run.result().out.empty());
        EXPECT_TRUE(run.source_unchanged());
        // The tool's folder holds what it held before the run, unchanged, and nothing else.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, and the expected entries are listed sorted.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.entries);
        EXPECT_TRUE(c.intact(dir));
    }
}

TEST(HostileTree, ABlockedMirroredFolderFailsAfterTheEarlierFolderIsDone) {
    HostileRun::Options options;
    // Takes the name that the mirrored folder of site/ would need. The output folder itself stays
    // usable, so the database in the source folder is finished first and the failure comes only at
    // site.
    options.prepare_tool = [](const fs::path& dir) { write_file(dir / "sanitizer_output" / "site", "in the way"); };
    HostileRun run([](const fs::path& source) { server_db(source / "site" / "data.db", "site"); }, options);
    EXPECT_TRUE(run.failed_with("FileSystemError"));
    EXPECT_EQ(read_file(run.output() / "site"), "in the way");
}

TEST(HostileNames, FolderNamesThatAreNotUtf8OrOddAreMirroredAsRawBytes) {
    const std::vector<std::string> names = {
        "\xff\xfe", "\xc3\x28", "caf\xe9", "sp ace", "quo'te\"", "%s%n%x", "-dash", "\xe6\x97\xa5\xe6\x9c\xac",
    };
    // As the log writes them: a byte that is not UTF-8 as its escape, so the log stays UTF-8.
    const std::vector<std::string> logged = {
        "\\xff\\xfe", "\\xc3(", "caf\\xe9", "sp ace", "quo'te\"", "%s%n%x", "-dash", "\xe6\x97\xa5\xe6\x9c\xac",
    };
    // names and logged run in parallel: entry i of the second is how the log shows entry i of the
    // first. In \xc3\x28 only the first byte is escaped, since 0x28 is an ordinary parenthesis.
    HostileRun run([&](const fs::path& source) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A separate folderid for each folder, such as folder3, which comes out as FOLDER3,
            // reveals a transfers_info.json written to the wrong folder.
            server_db(source / names[i] / "data.db", "folder" + std::to_string(i));
        }
    });
    ASSERT_TRUE(run.succeeded());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        // The output is looked up by the raw bytes of the name, not by the escaped form: escaping
        // is for the log only.
        const fs::path folder = run.output() / names[i];
        EXPECT_EQ(integrity_of(folder / "data.sanitized0.db"), "ok");
        EXPECT_EQ(read_file(folder / "transfers_info.json"), "{\"FOLDER" + std::to_string(i) + "\": \"Hostile run\"}");
        EXPECT_EQ(count_lines_containing(run.log(),
                                         "Processing '" + (run.source() / logged[i] / "data.db").string() + "'..."),
                  1U);
    }
    EXPECT_TRUE(sanitize::utf8::is_valid(run.log()));
}

TEST(HostileNames, ASourceFolderNamedInInvalidUtf8IsProcessed) {
    HostileRun::Options options;
    options.source_name = "source\xff\xfe";
    HostileRun run([](const fs::path& source) { server_db(source / "\xfe" / "history.db", "inner"); }, options);
    ASSERT_TRUE(run.succeeded());
    std::vector<std::string> expected{"data.sanitized0.db", "\xfe/history.sanitized0.db"};
    // Sorted here so that the expected list does not depend on how the byte 0xFE compares with
    // ASCII letters.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_containing(run.output(), ".sanitized"), expected);
    EXPECT_EQ(integrity_of(run.output() / "\xfe" / "history.sanitized0.db"), "ok");
    // Built by hand from the parent folder, because the log escapes the two bytes at the end of
    // the source's name while run.source() still holds them raw.
    const fs::path logged_source = run.source().parent_path() / "source\\xff\\xfe";
    EXPECT_EQ(count_lines_containing(run.log(), "Processing '" + (logged_source / "data.db").string() + "'..."), 1U);
    EXPECT_EQ(
        count_lines_containing(run.log(), "Processing '" + (logged_source / "\\xfe" / "history.db").string() + "'..."),
        1U);
    EXPECT_TRUE(sanitize::utf8::is_valid(run.log()));
}

}  // namespace
}  // namespace testing_support
