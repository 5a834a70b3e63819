#pragma once
// Everything that differs between Linux and Windows lives behind this header.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sanitize::platform {

#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// The running executable's path with its symbolic links resolved (Linux: /proc/self/exe;
// Windows: the module file name).
std::filesystem::path executable_path();

// Windows shells leave a trailing double quote on an argument that ends in a backslash
// ("C:\data\" arrives as C:\data"), so on Windows every trailing quote is dropped. Other
// systems keep the argument as it is.
std::string strip_trailing_quotes(std::string argument, bool windows);

// Writes all bytes to standard error in one call where the system allows.
void write_stderr(std::string_view bytes);

// A file opened for writing and emptied, to which each write goes out at once.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // For log lines: a failing destination must not stop the run.
    void write(std::string_view bytes);
    // For data files: raises FileSystemError when not every byte was written.
    void write_all(std::string_view bytes);
    void close();

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

// Copies the content of `from` (links followed) into the new file `to`, which must not exist
// yet. Only the content: the new file gets default permissions and times. Raises
// FileSystemError.
void copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's content to the storage device, so a rename that follows cannot expose a
// name whose content is not on disk yet.
void sync_file(const std::filesystem::path& path);

// Gives `from` the name `to`, which must be free: an existing entry there is never replaced
// (FileSystemError instead).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `content` to `path` through a temporary file in the same folder and a rename, so the
// file is either complete or untouched.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);
// The same for content made in pieces: `produce` hands each piece to the writer it is given,
// so a large file is never held whole. An error of `produce` leaves the file untouched.
using PieceWriter = std::function<void(std::string_view)>;
void write_file_atomically(const std::filesystem::path& path, const std::function<void(const PieceWriter&)>& produce);

// Process id, for names of temporary files.
long process_id();

}  // namespace sanitize::platform
