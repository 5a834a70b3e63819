#include "support/platform.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/errors.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sanitize::platform {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw FileSystemError(what + " '" + path.string() + "': " + std::generic_category().message(error));
}
}  // namespace

std::string strip_trailing_quotes(std::string argument, bool windows) {
    if (windows) {
        while (!argument.empty() && argument.back() == '"') {
            argument.pop_back();
        }
    }
    return argument;
}

#ifdef _WIN32

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw FileSystemError("cannot determine the executable's path");
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::canonical(fs::path(buffer));
}

void write_stderr(std::string_view bytes) {
    (void)_write(2, bytes.data(), static_cast<unsigned>(bytes.size()));
}

OutputFile::OutputFile(const fs::path& path) : m_path(path) {
    m_fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (m_fd < 0) fail("cannot open", path, errno);
}

OutputFile::~OutputFile() {
    if (m_fd >= 0) _close(m_fd);
}

void OutputFile::write(std::string_view bytes) {
    (void)_write(m_fd, bytes.data(), static_cast<unsigned>(bytes.size()));
}

void OutputFile::write_all(std::string_view bytes) {
    if (_write(m_fd, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size())) {
        fail("cannot write", m_path, errno);
    }
}

void OutputFile::close() {
    int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && _close(fd) != 0) fail("cannot write", m_path, errno);
}

void copy_file_content(const fs::path& from, const fs::path& to) {
    if (fs::exists(to)) fail("cannot create", to, EEXIST);
    std::error_code error;
    fs::copy_file(from, to, error);
    if (error) throw FileSystemError("cannot copy '" + from.string() + "': " + error.message());
    // Only the content is copied: a read-only source must not give a read-only copy.
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, error);
}

long process_id() {
    return _getpid();
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        throw FileSystemError("cannot create '" + to.string() + "': error " + std::to_string(GetLastError()));
    }
}

void sync_file(const fs::path& path) {
    int fd = _wopen(path.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0) fail("cannot open", path, errno);
    int rc = _commit(fd);
    int error = errno;
    _close(fd);
    if (rc != 0) fail("cannot write", path, error);
}

#else

fs::path executable_path() {
    return fs::canonical("/proc/self/exe");
}

namespace {
// 0 when every byte was written, else the error number.
int write_fd(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}
}  // namespace

void write_stderr(std::string_view bytes) {
    (void)write_fd(2, bytes);
}

OutputFile::OutputFile(const fs::path& path) : m_path(path) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        fail("cannot open", path, errno);
    }
}

OutputFile::~OutputFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void OutputFile::write(std::string_view bytes) {
    (void)write_fd(m_fd, bytes);
}

void OutputFile::write_all(std::string_view bytes) {
    if (int error = write_fd(m_fd, bytes); error != 0) {
        fail("cannot write", m_path, error);
    }
}

void OutputFile::close() {
    int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) {
        fail("cannot write", m_path, errno);
    }
}

namespace {
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release_close() {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};
}  // namespace

void copy_file_content(const fs::path& from, const fs::path& to) {
    // Opened without blocking, so that a FIFO or device under a database's name cannot
    // hang the run; only a regular file is copied.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (in.get() < 0) {
        fail("cannot open", from, errno);
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        fail("cannot read", from, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        fail("cannot copy", from, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        throw FileSystemError("cannot copy '" + from.string() + "': not a regular file");
    }
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail("cannot read", from, errno);
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        fail("cannot create", to, errno);
    }
    // The kernel copies the data (copy_file_range); read/write where it cannot.
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
            if (copied > 0) {
                continue;
            }
            if (copied == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
                kernel_copy = false;
                continue;
            }
            fail("cannot copy to", to, errno);
        }
        char buffer[1 << 16];
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read", from, errno);
        }
        const char* data = buffer;
        while (got > 0) {
            ssize_t written = ::write(out.get(), data, static_cast<std::size_t>(got));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("cannot write", to, errno);
            }
            data += written;
            got -= written;
        }
    }
    if (out.release_close() != 0) {
        fail("cannot write", to, errno);
    }
}

long process_id() {
    return static_cast<long>(::getpid());
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        fail("cannot create", to, errno);
    }
    // A file system without the flag: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        fail("cannot create", to, errno);
    }
    ::unlink(from.c_str());
}

void sync_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        fail("cannot open", path, errno);
    }
    if (::fsync(file.get()) != 0) {
        fail("cannot write", path, errno);
    }
}

#endif

void write_file_atomically(const fs::path& path, std::string_view content) {
    write_file_atomically(path, [content](const PieceWriter& write) { write(content); });
}

void write_file_atomically(const fs::path& path, const std::function<void(const PieceWriter&)>& produce) {
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(process_id());
    std::error_code error;
    try {
        OutputFile file(temporary);
        produce([&file](std::string_view piece) { file.write_all(piece); });
        file.close();
    } catch (...) {
        fs::remove(temporary, error);
        throw;
    }
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        throw FileSystemError("cannot write '" + path.string() + "'");
    }
}

}  // namespace sanitize::platform
