#pragma once
// Everything that differs between Linux and Windows lives behind this header.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize::platform {

#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// A path from UTF-8 text. A plain std::string is read in the system's narrow encoding, which
// on Windows is not UTF-8: a folder named "客户" would not be found.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The form of a path that the system's file calls take at any length. Windows: absolute, with
// the \\?\ prefix, which lifts the limit of 260 characters and turns off the rewriting of
// names (so every "/" becomes a backslash first). Elsewhere: the path as it is.
std::filesystem::path long_form(const std::filesystem::path& path);

// The command-line arguments as UTF-8 text. Windows hands a program its command line in
// UTF-16; the narrow argv has lost every character outside the console's code page.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes standard output and standard error take the same bytes as on Linux (Windows: no
// carriage return added before line feeds) and lets a console show UTF-8 text and the
// progress line's control sequences. The console's settings are restored at exit.
void prepare_console();

// The running executable's path with its symbolic links resolved (Linux: /proc/self/exe;
// Windows: the module file name).
std::filesystem::path executable_path();

// Windows shells leave a trailing double quote on an argument that ends in a backslash
// ("C:\data\" arrives as C:\data"), so on Windows every trailing quote is dropped. Other
// systems keep the argument as it is.
std::string strip_trailing_quotes(std::string argument, bool windows);

// When the console holds this process alone, it was made for it (on Windows: the tool was
// started by a double-click in Explorer) and closes with it before anyone could read its
// last lines: a line asks for a key, and the call returns once one is pressed. Otherwise (the
// console is shared with a shell, it has no visible window, input is no console, or the
// system is not Windows) it returns at once.
void hold_own_console();

// The system's reason for a failure of the C runtime (an errno value), in its own words; a
// full disk (or a full quota) says so first: "the disk is full (No space left on device)".
std::string error_reason(int error);
// The same for an error that SQLite took from the system (sqlite3_system_errno): an errno
// value on Linux, a code of GetLastError on Windows.
std::string system_error_reason(int error);

// Writes all bytes to standard error in one call where the system allows. A Windows console
// gets them as UTF-16, so that it shows every character whatever its code page.
void write_stderr(std::string_view bytes);

// Who may read and write a file that the process creates.
enum class FileAccess {
    // What a new file gets: 0666 less the umask (Windows: the rules its folder hands down).
    Default,
    // Read and write for the owner only (0600), whatever the umask: for a file that holds what
    // others must not read while it is being written (Windows: a protected access list that
    // names only the user the process runs as).
    OwnerOnly,
};

// A file opened for writing and emptied, to which each write goes out at once. A symbolic
// link in its place (Windows: any reparse point, junctions too) is refused, never followed.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path, FileAccess access = FileAccess::Default);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // For log lines: a failing destination must not stop the run. Returns 0, or the error
    // number of the failure (the caller says so once the run is over).
    int write(std::string_view bytes);
    // For data files: raises FileSystemError when not every byte was written.
    void write_all(std::string_view bytes);
    // Writes `bytes` in place of everything from `offset` on (a log's last lines written again);
    // as write(), a failure does not stop the run, and its error number is returned.
    int rewrite_from(std::uint64_t offset, std::string_view bytes);
    void close();

private:
    friend std::unique_ptr<OutputFile> take_name_for_output(const std::filesystem::path&, FileAccess);
    std::filesystem::path m_path;
    int m_fd = -1;
};

// A new, empty OutputFile that takes the name `path` from the file that had it. A process that
// still writes that file (another run's log) goes on writing it unseen, so that what stands
// under the name is this file's bytes alone. A link under the name is refused as by
// OutputFile. Where the system cannot hand over the name of a file that is open elsewhere, the
// file under the name is opened and emptied instead. Raises FileSystemError.
std::unique_ptr<OutputFile> take_name_for_output(const std::filesystem::path& path,
                                                 FileAccess access = FileAccess::Default);

// Copies the content of `from` (links followed) into the new file `to`, which must not exist
// yet. Only the content: the new file gets the current time and owner-only access
// (FileAccess::OwnerOnly), since it holds what the source holds; give_default_access opens
// it up once it no longer does. Raises FileSystemError. Another process may hold `from` open
// and go on writing, renaming or deleting it: the copy takes no lock and (Windows) shares
// every kind of access.
void copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the empty file `path`, which must not exist yet, with owner-only access. Raises
// FileSystemError.
void create_private_file(const std::filesystem::path& path);
// Gives an existing file the access a new file gets (FileAccess::Default): 0666 less the
// process's umask (Windows: its own access list is dropped and its folder's inherited rules
// apply again). For a file that was created owner-only and is now complete and safe to
// share. Raises FileSystemError.
void give_default_access(const std::filesystem::path& path);

// One entry of a folder listing.
struct FolderEntry {
    std::string name;           // UTF-8
    bool is_directory = false;  // links followed
    bool is_symlink = false;    // Windows: a symbolic link or a junction
};
// Why a folder could not be listed.
struct ListingFailure {
    // The system's own words, as "Permission denied" or "File name too long".
    std::string reason;
    // Nothing stands under the path, or what stands there is no folder.
    bool no_folder = false;
};
// A folder's entries in the file system's order, without "." and ".."; or, when the folder
// cannot be listed, why.
struct FolderListing {
    std::vector<FolderEntry> entries;
    std::optional<ListingFailure> failure;
};
FolderListing list_folder(const std::filesystem::path& path);
// Whether `path` names a folder, or a regular file, links followed; false on any error.
bool is_directory(const std::filesystem::path& path) noexcept;
bool is_regular_file(const std::filesystem::path& path) noexcept;
// Whether the folder `inner` is the folder `outer` or lies below it. Folders are compared by
// identity (device and inode; on Windows the volume serial number and file index), so every
// spelling of one folder counts: letter case, short names, links, junctions, a \\?\ prefix.
// False when either cannot be read.
bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Creates the folder `path` with its missing parents. Raises FileSystemError.
void create_directories(const std::filesystem::path& path);
// Removes a file; false when there was none or it could not be removed.
bool remove_file(const std::filesystem::path& path) noexcept;
// The UTF-8 name under which SQLite opens the file `path`: the absolute path, which SQLite
// never takes for a URI, or on Windows its long form (long_form), which SQLite's Windows layer
// hands on to the system as it is.
std::string sqlite_file_name(const std::filesystem::path& path);
// The SQLite layer to open such names with: the default one (nullptr), or on Windows the one
// whose names may pass 260 characters ("win32-longpath"; the default takes 260 at most).
const char* sqlite_vfs() noexcept;

// Flushes a file's content to the storage device, so a rename that follows cannot expose a
// name whose content is not on disk yet.
void sync_file(const std::filesystem::path& path);
// Makes the allocator hand every large block back to the system as soon as it is freed. With
// glibc it otherwise keeps them, once a few were freed, in the arena of the thread that made
// them, where another thread's allocations cannot use them: large collections freed on one
// thread and made again on another would take their memory twice. Does nothing where there is
// no need.
void return_large_blocks_when_freed() noexcept;
// Hands the memory that was freed, but is still held by the allocator in small pieces, back
// to the system, before a phase whose allocations could not reuse it. Does nothing where the
// allocator has no such call.
void return_freed_memory() noexcept;

// Gives `from` the name `to`, which must be free: an existing entry there is never replaced
// (FileSystemError instead).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, but a taken name is an answer, not an error: false when an entry named `to`
// exists (it stays untouched). Other failures raise FileSystemError.
bool try_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// What a write does with a file that already has the name it writes.
enum class Existing {
    Replace,
    // Keeps it untouched and fails (FileSystemError): a file a person wrote may stand there.
    Refuse,
};
// Writes `content` to `path` through a temporary file in the same folder and a rename, so the
// file is either complete or untouched. The temporary file is owner-only while it is written;
// with `access` Default, the file gets default access (give_default_access) before it takes
// its name, and with OwnerOnly it stays owner-only.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           FileAccess access = FileAccess::Default, Existing existing = Existing::Replace);
// The same for content made in pieces: `produce` hands each piece to the writer it is given,
// so a large file is never held whole. An error of `produce` leaves the file untouched.
using PieceWriter = std::function<void(std::string_view)>;
void write_file_atomically(const std::filesystem::path& path, const std::function<void(const PieceWriter&)>& produce,
                           FileAccess access = FileAccess::Default, Existing existing = Existing::Replace);

// The local time of a moment, safe to call from any thread.
std::tm local_time(std::time_t seconds);

// Process id, for names of temporary files.
long process_id();
// The cores this process may run on (its affinity mask, so `taskset -c 0` gives one), at
// least 1.
std::size_t usable_cores() noexcept;
// Whether a process with this id still runs. A process of another user counts as running;
// only a certain "no such process" says no.
bool process_running(long pid);

// Whether standard error is a terminal, and how many columns it has (80 when unknown).
bool stderr_is_terminal();
int terminal_columns();

// What a sweep of leftovers asks of a file before it removes it.
enum class LeftoverKind {
    // A work file: its maker's lock must be free (WorkFileScope), so that no run still makes it.
    WorkFile,
    // A side file that SQLite made beside a work file that is gone or abandoned: it has no lock
    // of its own.
    SideFile,
};
// Removes `path` when it is a regular file (never a link or a folder) of the user the process
// runs as (Windows: any owner) and, for a work file, no process holds its lock; the test and the
// removal meet the same file. False when it stays.
bool remove_abandoned(const std::filesystem::path& path, LeftoverKind kind) noexcept;

// How many work files may be held at once.
inline constexpr std::size_t MAX_WORK_FILES = 8;
// Files that must not outlive the run when it is interrupted or crashes, each held for the
// length of a scope. The handlers remove the file together with its side files: the names its
// path takes with each of `side_endings` added. The paths are kept in fixed buffers, so the
// handlers need no allocation and no lock; a path longer than those buffers is not held.
// A run killed without warning leaves its files behind, for the next run's sweep
// (remove_abandoned): so each file that copy_file_content, create_private_file or OutputFile
// makes under a held path is locked there and then, and stays locked until the scope ends, by a
// descriptor (Windows: a handle) that the scope keeps open. The lock ends with the process,
// however it ends; a process id in the name could belong to another host or a later process.
class WorkFileScope {
public:
    // `side_endings` must outlive the scope (string literals, say). Raises std::length_error
    // when MAX_WORK_FILES are held already.
    explicit WorkFileScope(const std::filesystem::path& path, std::span<const char* const> side_endings = {});
    ~WorkFileScope();
    WorkFileScope(const WorkFileScope&) = delete;
    WorkFileScope& operator=(const WorkFileScope&) = delete;

private:
    std::size_t m_slot;
};

// The text of the line that ends a run stopped by a signal, from the signal's name and number
// ("SIGINT", 2).
using InterruptLine = std::function<std::string(std::string_view signal_name, int signal_number)>;
// SIGINT, SIGTERM and SIGHUP (Windows: Ctrl-C, Ctrl-Break, closing the console) end the run
// at once: the work files are removed, the line that `line` makes for the signal goes to
// standard error, and the exit status is 128 + the signal number (130, 143, 129). A signal
// that was ignored when the process started (nohup) stays ignored. Called once, at start-up:
// the lines are made here, since the handlers cannot make them.
void install_interrupt_handlers(const InterruptLine& line);
// A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT; on Windows an unhandled exception or
// abort) removes the work files too, then ends the process as it would have ended without this
// handler: by the same signal, through the handler that was there before (a sanitizer's own
// report, say), or by the system's handling of the exception.
void install_crash_handlers();
// An alternate stack for the crash handler on the calling thread, for as long as the object
// lives: a thread whose stack overflowed has no room left to run it. Nothing on Windows.
class CrashStack {
public:
    CrashStack();
    ~CrashStack();
    CrashStack(const CrashStack&) = delete;
    CrashStack& operator=(const CrashStack&) = delete;

private:
    void* m_stack = nullptr;
};
// Whether the interrupt line must first erase a display line on the terminal.
void set_interrupt_erases_line(bool erase);
// Moves the cursor to the start of the terminal's line and clears it.
inline constexpr const char* ERASE_LINE = "\r\x1b[K";

}  // namespace sanitize::platform
