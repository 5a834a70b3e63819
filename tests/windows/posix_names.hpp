#pragma once
// POSIX names that shared tests call to decide whether they can run at all, given their
// Windows meaning; included first in the end-to-end test files of the Windows build.

// No Windows process is root: a test that needs an ordinary user runs (and, where Windows
// permissions differ, is listed in not_under_wine.txt).
inline unsigned geteuid() {
    return 1000;
}
