#pragma once
// What the platform layer's files hand each other: platform_common.cpp holds what both systems
// share, written on top of the few primitives that platform_posix.cpp and platform_windows.cpp
// each define for their own system. Nothing outside these three files includes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/platform.hpp"

namespace sanitize::platform::detail {

// Raises FileSystemError "<what> '<path>': <the text of the error number>".
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error);

// The C runtime's file descriptors, which OutputFile writes through on both systems.
//
// Writes the first bytes of `data`, as many as the system takes in one call: how many, or -1
// with the error number in errno.
std::int64_t write_some(int fd, const char* data, std::size_t size);
// 0 when every byte was written (an interrupted call is made again), else the error number.
int write_fd(int fd, std::string_view bytes);
// Moves the position to `offset` bytes from `origin` (SEEK_SET, SEEK_END); false on failure.
bool seek_fd(int fd, std::int64_t offset, int origin);
// Cuts the file to `size` bytes (or lengthens it with zeros); a failure is not reported.
void truncate_fd(int fd, std::uint64_t size);
// 0 when the descriptor was closed, else -1 with the error number in errno.
int close_fd(int fd);

// Refuses, with OutputFile's words, a symbolic link (Windows: any reparse point) under `path`.
void refuse_link(const std::filesystem::path& path);
// Gives the file `from`, which this process holds open, the name `to` in its place, also while
// other processes hold the file of that name open. False when the system refuses.
bool replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// The signals that end a run, by their POSIX numbers. The console events of Windows stand for
// them and end the run with the same statuses.
inline constexpr int SIGNAL_HANGUP = 1;
inline constexpr int SIGNAL_INTERRUPT = 2;
inline constexpr int SIGNAL_TERMINATE = 15;

// Runs `change` while no interrupt handler can run on the calling thread.
void without_interrupts(const std::function<void()>& change);
// Makes, once and before any handler is installed, the line of each signal that ends a run.
void make_interrupt_lines(const InterruptLine& line);
// The line made for the signal, with its line feed; every number but SIGINT's and SIGTERM's
// takes SIGHUP's. Async-signal-safe.
const char* interrupt_line(int signal_number) noexcept;
// Whether a display line must be erased before the interrupt line. Async-signal-safe.
bool interrupt_erases_line() noexcept;

// Where a work file's maker holds its lock, and a sweep tests it: one byte far beyond any file's
// end and far from the bytes SQLite locks (from 0x40000000 in a database, from 120 in its -shm
// file), so that the lock never meets SQLite's own.
inline constexpr std::uint64_t WORK_FILE_LOCK_OFFSET = 0x7FFFFFFF00000000;
// What holds a work file's lock: a descriptor (Windows: a handle) kept open while it is made.
using LockHolder = std::intptr_t;
inline constexpr LockHolder NO_LOCK = -1;
// What lock_work_file gives when the file was removed before its lock was taken: a sweep of
// another run took the new, still empty file for a leftover in the moment between.
inline constexpr LockHolder REMOVED_MEANWHILE = -2;
// How many times a held file is made again when that happens, before the run gives up.
inline constexpr int WORK_FILE_ATTEMPTS = 4;
// Opens the file `path`, which this process has just made, and takes its work-file lock, waiting
// while a sweep of another run tests it. NO_LOCK where the file system has no such locks (where
// a sweep cannot take them either, and leaves the file).
LockHolder lock_work_file(const std::filesystem::path& path);
void unlock_work_file(LockHolder holder) noexcept;
// When a WorkFileScope holds `path`, the file just made under it takes its lock until the scope
// ends; a file made anew there replaces the one before. False when the file was removed
// meanwhile: the caller makes it again (at most WORK_FILE_ATTEMPTS times).
[[nodiscard]] bool lock_if_work_file(const std::filesystem::path& path);
// Raises the FileSystemError of a file that kept being removed before its lock was taken.
[[noreturn]] void fail_removed_meanwhile(const std::filesystem::path& path);

using PathChar = std::filesystem::path::value_type;
// Hands every work file that a WorkFileScope holds, and each of its side files, to `remove`.
// Async-signal-safe: no allocation, no lock.
void remove_work_files(void (*remove)(const PathChar* name)) noexcept;

}  // namespace sanitize::platform::detail
