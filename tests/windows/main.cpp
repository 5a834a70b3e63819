// The Windows tests' entry point. With "--hold-open <file>" the executable instead plays a
// server that keeps a database open: it opens the file for reading, writing and deleting,
// shares every access as a server does, writes "<file>.held" and waits to be ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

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
        const std::wstring marker = std::wstring(arguments[2]) + L".held";
        HANDLE held = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(held);
        Sleep(INFINITE);
    }
    if (arguments != nullptr) {
        LocalFree(arguments);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
