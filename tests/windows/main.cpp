// The Windows tests' entry point. With "--hold-open <file>" the executable instead plays a
// server that keeps a database open: it opens the file for reading, writing and deleting,
// shares every access as a server does, writes "<file>.held" and waits to be ended. With
// "--hold-lock <file> <milliseconds> [pending]" it plays a server in the middle of a write: it
// takes SQLite's exclusive lock on the database (or the pending lock of a commit that waits for
// a reader), changes a row, writes "<file>.held", and commits after that many milliseconds.
// With "--hold-work-file <file>" it plays a run in the middle of its copy: it makes the file as
// a run makes a work file, which holds its lock, writes "<file>.held" and waits to be ended.
#include <windows.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cwchar>
#include <string>
#include <thread>

#include "support/platform.hpp"

namespace {

void write_marker(const std::wstring& database) {
    const std::wstring marker = database + L".held";
    HANDLE held = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(held);
}

// Holds SQLite's exclusive lock in a write, or (`pending`) the pending lock of a writer that
// waits for a reader of its own to end, for `milliseconds`, then commits.
int hold_lock(const std::wstring& database, DWORD milliseconds, bool pending) {
    sqlite3* db = nullptr;
    if (sqlite3_open16(database.c_str(), &db) != SQLITE_OK) {
        return 3;
    }
    if (!pending) {
        if (sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE counter SET n = 7;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return 4;
        }
        write_marker(database);
        Sleep(milliseconds);
    } else {
        // The reader's shared lock keeps the writer at its pending lock until the reader ends.
        sqlite3* reader = nullptr;
        if (sqlite3_open16(database.c_str(), &reader) != SQLITE_OK ||
            sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM counter;", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE counter SET n = 7;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return 4;
        }
        std::thread end_reader([&] {
            Sleep(milliseconds);
            sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
        });
        sqlite3_busy_timeout(db, static_cast<int>(milliseconds) * 2);
        // The commit takes the pending lock and waits there for the reader.
        std::thread mark([&] {
            Sleep(200);
            write_marker(database);
        });
        const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        end_reader.join();
        mark.join();
        sqlite3_close(reader);
        if (rc != SQLITE_OK) {
            return 6;
        }
        sqlite3_close(db);
        return 0;
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return 6;
    }
    sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments != nullptr && count == 3 && std::wcscmp(arguments[1], L"--hold-open") == 0) {
        HANDLE file = CreateFileW(arguments[2], GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return 2;
        }
        write_marker(arguments[2]);
        Sleep(INFINITE);
    }
    if (arguments != nullptr && count == 3 && std::wcscmp(arguments[1], L"--hold-work-file") == 0) {
        const std::filesystem::path work(arguments[2]);
        const sanitize::platform::WorkFileScope scope(work);
        sanitize::platform::create_private_file(work);
        write_marker(arguments[2]);
        Sleep(INFINITE);
    }
    if (arguments != nullptr && (count == 4 || count == 5) && std::wcscmp(arguments[1], L"--hold-lock") == 0) {
        return hold_lock(arguments[2], static_cast<DWORD>(std::wcstoul(arguments[3], nullptr, 10)),
                         count == 5 && std::wcscmp(arguments[4], L"pending") == 0);
    }
    if (arguments != nullptr) {
        LocalFree(arguments);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
