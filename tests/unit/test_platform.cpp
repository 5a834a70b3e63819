// The platform layer: the Windows quote rule for the argument, copying a file's content only,
// writing a file so that it is either complete or untouched, and listing a folder or saying
// why it cannot be listed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/spine_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace sanitize::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The system is a parameter, so both rules are checked on whichever system runs the test.
TEST(StripTrailingQuotes, WindowsDropsEveryTrailingQuoteOtherSystemsNone) {
    struct Case {
        std::string argument;
        bool windows;
        std::string expected;
    };
    // Only double quotes at the very end count. A quote at the start or in the middle stays, a
    // space after the last quote protects it, and an argument made of nothing but quotes becomes
    // empty.
    const Case cases[] = {
        {R"(C:\data")", true, R"(C:\data)"},
        {R"(C:\data""")", true, R"(C:\data)"},
        {R"("C:\my data")", true, R"("C:\my data)"},
        {R"(")", true, ""},
        {R"("""")", true, ""},
        {"", true, ""},
        {R"(a"b)", true, R"(a"b)"},
        {R"(a" )", true, R"(a" )"},
        {"a'", true, "a'"},
        {R"(C:\data")", false, R"(C:\data")"},
        {R"(/srv/data"")", false, R"(/srv/data"")"},
        {R"(")", false, R"(")"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip_trailing_quotes(c.argument, c.windows), c.expected)
            << "[" << c.argument << "] windows=" << c.windows;
    }
}

// Test content in which a lost or shifted part shows. Since 7 is odd, 256 bytes in a row take
// every value once, zero and line ends included. The term i / 256 starts each row one higher than
// the last: byte 0 is 0, byte 256 is 1792 + 1, which is 1 modulo 256.
std::string all_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return bytes;
}

TEST(RenameNoReplace, MovesToAFreeNameAndNeverReplaces) {
    TempDir dir;
    write_file(dir / "work", "new copy");
    rename_no_replace(dir / "work", dir / "data.sanitized0.db");
    EXPECT_EQ(read_file(dir / "data.sanitized0.db"), "new copy");
    EXPECT_FALSE(fs::exists(dir / "work"));

    // An earlier copy under the name stays as it is, and so does the work file.
    write_file(dir / "work", "another");
    // The refusal is an exception here; try_rename_no_replace, tested at the end, answers false
    // for the same case.
    EXPECT_THROW(rename_no_replace(dir / "work", dir / "data.sanitized0.db"), sanitize::FileSystemError);
    EXPECT_EQ(read_file(dir / "data.sanitized0.db"), "new copy");
    EXPECT_EQ(read_file(dir / "work"), "another");
    // So does a folder that took the name.
    fs::create_directory(dir / "taken");
    EXPECT_THROW(rename_no_replace(dir / "work", dir / "taken"), sanitize::FileSystemError);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

TEST(CopyFileContent, CopiesEveryByte) {
    // The sizes cover the empty file, a single byte, exactly 64 KiB, and a length that is no
    // multiple of it: 300001 is 4 * 65536 + 37857, so a copy in blocks ends with a partial one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{300001}}) {
        TempDir temp;
        const std::string content = all_bytes(size);
        write_file(temp / "from", content);
        copy_file_content(temp / "from", temp / "to");
        EXPECT_EQ(read_file(temp / "to"), content) << size;
        EXPECT_EQ(read_file(temp / "from"), content) << size;
    }
}

TEST(CopyFileContent, FollowsALinkAtTheSource) {
    TempDir temp;
    write_file(temp / "real", "the real content");
    fs::create_symlink(temp / "real", temp / "link");
    copy_file_content(temp / "link", temp / "to");
    // The target must be a file of its own. A copied link would also read back the right content,
    // so the content check alone would not tell them apart.
    EXPECT_FALSE(fs::is_symlink(temp / "to"));
    EXPECT_EQ(read_file(temp / "to"), "the real content");
}

TEST(CopyFileContent, CopiesNeitherPermissionsNorTimes) {
    TempDir temp;
    write_file(temp / "from", "content");
    // The source is 0440, with no write permission for anyone, so a copy that took over the mode
    // would fail the owner_write check below.
    fs::permissions(temp / "from", fs::perms::owner_read | fs::perms::group_read);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10);
    fs::last_write_time(temp / "from", old_time);
    copy_file_content(temp / "from", temp / "to");
    const auto perms = fs::status(temp / "to").permissions();
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none) << "a read-only source must not give a read-only copy";
    // The source is ten years old. A day's margin over its time separates a fresh copy from an
    // inherited time without depending on clock precision.
    EXPECT_GT(fs::last_write_time(temp / "to"), old_time + std::chrono::hours(24));
}

TEST(CopyFileContent, RefusesAnExistingTarget) {
    TempDir temp;
    write_file(temp / "from", "new content");
    write_file(temp / "to", "old content");
    write_file(temp / "victim", "victim content");
    // Links at the target are refused as entries in their own right. Opening them for writing
    // would change the file they point to, or create the missing one.
    fs::create_symlink(temp / "victim", temp / "link_to_file");
    fs::create_symlink(temp / "not_there", temp / "dangling");
    fs::create_directories(temp / "folder");

    EXPECT_THROW(copy_file_content(temp / "from", temp / "to"), FileSystemError);
    EXPECT_EQ(read_file(temp / "to"), "old content");
    EXPECT_THROW(copy_file_content(temp / "from", temp / "link_to_file"), FileSystemError);
    EXPECT_EQ(read_file(temp / "victim"), "victim content");
    EXPECT_THROW(copy_file_content(temp / "from", temp / "dangling"), FileSystemError);
    EXPECT_FALSE(fs::exists(temp / "not_there")) << "a copy went through a dangling link";
    // A folder as target is not taken as a place to copy into, so nothing may appear inside it.
    EXPECT_THROW(copy_file_content(temp / "from", temp / "folder"), FileSystemError);
    EXPECT_TRUE(fs::is_empty(temp / "folder"));
}

TEST(CopyFileContent, RefusesASourceThatIsNoFile) {
    TempDir temp;
    fs::create_directories(temp / "folder");
    EXPECT_THROW(copy_file_content(temp / "missing", temp / "to1"), FileSystemError);
    EXPECT_FALSE(fs::exists(temp / "to1"));
    // On Linux a folder can be opened for reading and fails only at the first read. The check
    // below requires that no empty target is left behind in that case either.
    EXPECT_THROW(copy_file_content(temp / "folder", temp / "to2"), FileSystemError);
    EXPECT_FALSE(fs::exists(temp / "to2"));
}

TEST(WriteFileAtomically, WritesExactlyTheContent) {
    TempDir temp;
    // Each pass after the first replaces the file of the pass before. The last content is empty,
    // so nothing of the 100000 bytes may remain.
    for (const std::string& content :
         {std::string("{}"), std::string("{\"A\": 1}"), all_bytes(100000), std::string()}) {
        write_file_atomically(temp / "info.json", content);
        EXPECT_EQ(read_file(temp / "info.json"), content) << content.size();
        EXPECT_EQ(testing_support::entries_containing(temp.path(), ""), std::vector<std::string>{"info.json"})
            << "no temporary file may remain";
    }
}

// Lowers the file size limit for the life of the object, so writes beyond it fail.
class FileSizeLimit {
public:
    // Ignores SIGXFSZ before it lowers the limit: by default that signal ends the process, while
    // with the signal ignored the write that goes too far fails with an error the code can report.
    // Only the soft limit changes, because an unprivileged process could not raise the hard one
    // again.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // Undoes the steps in reverse order, so the lowered limit is never in force while the signal
    // has its old handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_old_handler);
    }
    // False when the system refused the lower limit; a write would then succeed, and the test
    // skips instead of failing.
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    // What std::signal returned, which is the handler in place before this object.
    void (*m_old_handler)(int) = nullptr;
    bool m_ok = false;
};

TEST(WriteFileAtomically, LeavesTheOldFileIntactWhenItCannotWrite) {
    TempDir temp;
    write_file(temp / "info.json", "{\"OLD\": \"complete\"}");
    // 1 << 20 is 1048576 bytes, sixteen times the limit of 65536 set below, so the write fails
    // with part of the content already out.
    const std::string big = all_bytes(1 << 20);
    {
        // The limit holds for the whole process, so this block ends it before the checks that
        // follow.
        FileSizeLimit limit(rlim_t{64} * 1024);
        if (!limit.ok()) GTEST_SKIP() << "cannot lower the file size limit";
        EXPECT_THROW(write_file_atomically(temp / "info.json", big), FileSystemError);
    }
    EXPECT_EQ(read_file(temp / "info.json"), "{\"OLD\": \"complete\"}");
    EXPECT_EQ(testing_support::entries_containing(temp.path(), ""), std::vector<std::string>{"info.json"})
        << "no partial temporary file may remain";
}

TEST(WriteFileAtomically, RefusingLeavesAnyEntryOfTheNameAsItWas) {
    TempDir temp;
    write_file(temp / "rules.yaml", "checked by hand");
    fs::create_directories(temp / "folder");
    // Existing::Refuse treats a file and a folder alike: whatever has the name makes the call
    // throw.
    for (const char* name : {"rules.yaml", "folder"}) {
        EXPECT_THROW(write_file_atomically(temp / name, "draft", FileAccess::Default, Existing::Refuse),
                     FileSystemError)
            << name;
    }
    EXPECT_EQ(read_file(temp / "rules.yaml"), "checked by hand");
    // With the name free, the same mode writes the file as usual.
    write_file_atomically(temp / "new.yaml", "draft", FileAccess::Default, Existing::Refuse);
    EXPECT_EQ(read_file(temp / "new.yaml"), "draft");
    EXPECT_EQ(testing_support::entries_containing(temp.path(), ""),
              (std::vector<std::string>{"folder", "new.yaml", "rules.yaml"}))
        << "no temporary file may remain";
}

TEST(WriteFileAtomically, FailsWithoutTouchingWhatIsThere) {
    TempDir temp;
    fs::create_directories(temp / "occupied");
    write_file(temp / "occupied" / "inside", "kept");
    // A file cannot take the place of a folder, so the call fails even without Existing::Refuse,
    // and the temporary file must go again.
    EXPECT_THROW(write_file_atomically(temp / "occupied", "{}"), FileSystemError);
    EXPECT_EQ(read_file(temp / "occupied" / "inside"), "kept");
    // A missing parent folder is an error; it is not created on the way.
    EXPECT_THROW(write_file_atomically(temp / "no_folder" / "info.json", "{}"), FileSystemError);
    EXPECT_FALSE(fs::exists(temp / "no_folder"));
    EXPECT_EQ(testing_support::entries_containing(temp.path(), ""),
              (std::vector<std::string>{"occupied", "occupied/inside"}));
}

// The access of the files that hold originals: owner-only while they do, what a new file gets
// once they are complete. Each case sets the umask it names and puts the old one back.
class UnderUmask {
public:
    // umask() sets the new mask and returns the old one in a single call, which is why the old one
    // is saved here. The mask belongs to the whole process, so files made by any code during the
    // object's life are affected.
    explicit UnderUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~UnderUmask() { ::umask(m_previous); }
    // A copy would put the old mask back a second time, possibly while another object's mask is
    // meant to hold.
    UnderUmask(const UnderUmask&) = delete;
    UnderUmask& operator=(const UnderUmask&) = delete;

private:
    mode_t m_previous;
};

// The permission bits of the entry itself: lstat does not follow a link. The mask 07777 drops the
// file type, so a regular file's 0100600 becomes 0600.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(FileAccess, CopiesAndPrivateFilesAreOwnerOnlyWhateverTheUmask) {
    // Mask 0 is the telling case: nothing is taken away from the requested mode, so 0600 must come
    // from the call that creates the file.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        UnderUmask umask(mask);
        TempDir temp;
        write_file(temp / "from", "content");
        // The source is open to everyone, so a mode carried over from it would show in the copy.
        fs::permissions(temp / "from", fs::perms::all);
        copy_file_content(temp / "from", temp / "to");
        EXPECT_EQ(mode_of(temp / "to"), 0600u);
        create_private_file(temp / "private");
        EXPECT_EQ(mode_of(temp / "private"), 0600u);
        EXPECT_EQ(read_file(temp / "private"), "");
        EXPECT_THROW(create_private_file(temp / "private"), FileSystemError) << "an existing file is no new file";
        // The name is refused whoever made the file, and the content check after it shows that the
        // attempt did not empty the file.
        EXPECT_THROW(create_private_file(temp / "from"), FileSystemError);
        EXPECT_EQ(read_file(temp / "from"), "content");
    }
}

TEST(FileAccess, DefaultAccessIsWhatANewFileGets) {
    // The expected mode is 0666 without the bits of the mask: 022 gives 0644, 027 gives 0640, 077
    // gives 0600.
    for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{027}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        UnderUmask umask(mask);
        TempDir temp;
        create_private_file(temp / "sealed");
        give_default_access(temp / "sealed");
        { OutputFile fresh(temp / "fresh"); }
        EXPECT_EQ(mode_of(temp / "sealed"), 0666u & ~mask);
        // The second yardstick is a file that OutputFile has just made under the same mask, so the
        // two ways to a default file cannot drift apart.
        EXPECT_EQ(mode_of(temp / "sealed"), mode_of(temp / "fresh"));
    }
}

TEST(FileAccess, AtomicWritesAreOwnerOnlyUntilTheyTakeTheirName) {
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        UnderUmask umask(mask);
        TempDir temp;
        // Must match the name that write_file_atomically builds, the target's name with ".tmp-"
        // and the process number. With another name, the stale file would not be met and mode_of
        // would measure the wrong entry.
        const fs::path temporary = temp / ("info.json.tmp-" + std::to_string(process_id()));
        // A temporary file left open to all under the name it takes: it is made private too.
        write_file(temporary, "stale");
        fs::permissions(temporary, fs::perms::all);
        std::vector<mode_t> while_written;
        // This overload hands the callback a writer for the pieces, so the test can look at the
        // temporary file between them, before it gets its final name.
        write_file_atomically(temp / "info.json", [&](const PieceWriter& write) {
            write("{\"A\": ");
            while_written.push_back(mode_of(temporary));
            write("1}");
            while_written.push_back(mode_of(temporary));
        });
        // One measurement after each piece. Under mask 022 the same file is 0600 here and 0644
        // once it has its name.
        EXPECT_EQ(while_written, (std::vector<mode_t>{0600, 0600}));
        EXPECT_EQ(read_file(temp / "info.json"), "{\"A\": 1}");
        EXPECT_EQ(mode_of(temp / "info.json"), 0666u & ~mask);
        EXPECT_FALSE(fs::exists(temporary));
    }
}

}  // namespace
}  // namespace sanitize::platform

namespace sanitize::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The side files of a database, as SQLite names them.
constexpr const char* SIDE_ENDINGS[] = {"-journal", "-wal", "-shm"};

// Makes the line for a signal, such as "stopped by SIGTERM (15)". It is given to
// install_interrupt_handlers, and the test calls it again for the expected text; the line end is
// added by the handler.
std::string stopped_by(std::string_view signal_name, int signal_number) {
    return "stopped by " + std::string(signal_name) + " (" + std::to_string(signal_number) + ")";
}

// In a child process: holds the work files, makes them and their side files, and raises the
// signal. The handler must remove all of them, and only them, write the line made for the
// signal and end the child with 128 + the signal.
TEST(InterruptHandler, RemovesTheWorkFilesWithTheirSideFilesAndExitsWith128PlusTheSignal) {
    // The expected exit codes are 130 for SIGINT (2), 143 for SIGTERM (15) and 129 for SIGHUP (1).
    const std::pair<int, std::string> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal_number, signal_name] : signals) {
        TempDir dir;
        // A folder apart from the work files, so the child's error output does not appear in the
        // listing of what is left.
        TempDir logs;
        const fs::path copy = dir / "data.sanitized0.db.incomplete-1";
        const fs::path temporary = dir / "transfers_info.json.tmp-1";
        // The handler ends the process it runs in, so a child takes the signal and the parent
        // examines the folder afterwards.
        const pid_t child = ::fork();
        if (child == 0) {
            // Becomes the child's standard error through dup2, so the parent can read the
            // handler's line from the file.
            const int err = ::open((logs / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            install_interrupt_handlers(stopped_by);
            // The names are registered before the files exist, so no moment passes in which a file
            // is there and a signal would leave it behind. Both scopes are still alive when the
            // signal is raised.
            const WorkFileScope copy_file(copy, SIDE_ENDINGS);
            const WorkFileScope temporary_file(temporary);
            // The empty ending makes the work file itself, the others its three side files.
            for (const char* side : {"", "-journal", "-wal", "-shm"}) {
                write_file(copy.string() + side, "x");
            }
            write_file(temporary, "{}");
            // Not a side file of the temporary file, which has none.
            write_file(temporary.string() + "-wal", "kept");
            // Not registered by any scope, so it must survive although it lies in the same folder.
            write_file(dir / "data.sanitized0.db", "finished");
            ::raise(signal_number);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The exit code has a meaning only if the child exited. Without a handler the signal
        // itself would end the child, and this reports which one.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        // A handler that merely returned would let the child reach _exit(0), which gives 0 here.
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_EQ(read_file(logs / "stderr"), stopped_by(signal_name, signal_number) + "\n");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        // A folder is listed in no fixed order, so the names are sorted before they are compared.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"data.sanitized0.db", "transfers_info.json.tmp-1-wal"}))
            << signal_number;
    }
}

TEST(InterruptHandler, AnEmptiedSlotRemovesNothing) {
    TempDir dir;
    const fs::path kept = dir / "kept.db";
    const pid_t child = ::fork();
    if (child == 0) {
        install_interrupt_handlers(stopped_by);
        { const WorkFileScope scope(kept, SIDE_ENDINGS); }
        // Written after the scope has ended, under the name it had held. A slot that was not
        // emptied would make the handler remove this file.
        write_file(kept, "x");
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 143 is 128 + 15 for SIGTERM. It shows that the handler did run, so the file was kept by the
    // empty slot and not because nothing happened.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143);
    EXPECT_TRUE(fs::exists(kept));
}

TEST(WorkFileScope, HoldsAtMostMaxWorkFilesAndFreesItsSlotWhenItEnds) {
    TempDir dir;
    // A scope holds its slot as long as it lives, so the pointers keep them all alive beyond the
    // loop.
    std::vector<std::unique_ptr<WorkFileScope>> held;
    for (std::size_t i = 0; i < MAX_WORK_FILES; ++i) {
        held.push_back(std::make_unique<WorkFileScope>(dir / std::to_string(i)));
    }
    // One scope too many is refused with an exception; going on without a slot would leave its
    // file unknown to the handler.
    EXPECT_THROW(WorkFileScope(dir / "one more"), std::length_error);
    // Destroys the last scope, which frees exactly one slot for the next line.
    held.pop_back();
    EXPECT_NO_THROW(WorkFileScope(dir / "in the freed slot"));
}

TEST(ListFolder, GivesEntriesWithTheirKinds) {
    TempDir dir;
    write_file(dir / "data.db", "file");
    fs::create_directory(dir / "site");
    // The target is relative and is resolved from the folder that holds the link, so it names the
    // "site" folder beside it.
    fs::create_directory_symlink("site", dir / "link");
    const FolderListing listing = list_folder(dir.path());
    ASSERT_FALSE(listing.failure) << listing.failure->reason;
    std::vector<std::string> seen;
    for (const FolderEntry& entry : listing.entries) {
        // is_directory follows a link while is_symlink tells about the entry itself, so a link to
        // a folder has both: "link folder link".
        seen.push_back(entry.name + (entry.is_directory ? " folder" : " file") + (entry.is_symlink ? " link" : ""));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"data.db file", "link folder link", "site folder"}));
}

TEST(ListFolder, AFailureGivesTheSystemsReasonAndWhetherNoFolderIsThere) {
    TempDir dir;
    write_file(dir / "plain_file", "not a folder");
    fs::create_directory_symlink("nowhere", dir / "dangling");
    // The link points to itself, so following it never ends and the system answers ELOOP.
    fs::create_directory_symlink("loop", dir / "loop");
    // Short names that need not exist: the system refuses the path for its length alone.
    std::string too_long = dir.path().string();
    // Adds six characters a round until the path is longer than PATH_MAX.
    while (too_long.size() <= PATH_MAX) {
        too_long += "/level";
    }
    // no_folder is true where the system's answer proves that no folder is there, a missing entry
    // or something else in its place. It is false for the loop and the long path, where the error
    // leaves that open.
    struct Case {
        fs::path path;
        int error;
        bool no_folder;
    };
    const Case cases[] = {
        {dir / "missing", ENOENT, true},     {dir / "missing" / "deeper", ENOENT, true},
        {dir / "plain_file", ENOTDIR, true}, {dir / "plain_file" / "inner", ENOTDIR, true},
        {dir / "dangling", ENOENT, true},    {dir / "loop", ELOOP, false},
        {too_long, ENAMETOOLONG, false},
    };
    for (const Case& c : cases) {
        // Cut to 200 characters, because one of the paths is longer than PATH_MAX and would flood
        // the output.
        SCOPED_TRACE(c.path.string().substr(0, 200));
        const FolderListing listing = list_folder(c.path);
        ASSERT_TRUE(listing.failure);
        // The reason must be the system's own text for the error number, with nothing added.
        EXPECT_EQ(listing.failure->reason, std::generic_category().message(c.error));
        EXPECT_EQ(listing.failure->no_folder, c.no_folder);
        EXPECT_TRUE(listing.entries.empty());
    }
}

TEST(ProcessRunning, TellsLiveFromGone) {
    EXPECT_TRUE(process_running(process_id()));
    EXPECT_TRUE(process_running(1));  // another user's process counts as running
    // The child ends at once, but its number stays taken until the parent has waited for it. Only
    // after waitpid does the check below see a process that is gone.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    EXPECT_FALSE(process_running(gone));
}

}  // namespace
}  // namespace sanitize::platform

namespace sanitize::platform {
namespace {

TEST(TryRenameNoReplace, ATakenNameIsAnAnswerAndNothingMoves) {
    testing_support::TempDir dir;
    testing_support::write_file(dir / "work", "new");
    testing_support::write_file(dir / "taken", "old");
    // False stands for a taken name only. The rename to "free" below succeeds, which shows that
    // the work file was still in its place.
    EXPECT_FALSE(try_rename_no_replace(dir / "work", dir / "taken"));
    EXPECT_EQ(testing_support::read_file(dir / "taken"), "old");
    EXPECT_TRUE(try_rename_no_replace(dir / "work", dir / "free"));
    EXPECT_EQ(testing_support::read_file(dir / "free"), "new");
    // A missing source is a failure and not an answer, so it throws; a caller that tries one name
    // after another on false would otherwise never stop.
    EXPECT_THROW(try_rename_no_replace(dir / "missing", dir / "other"), sanitize::FileSystemError);
}

}  // namespace
}  // namespace sanitize::platform
