// The sweep of leftovers at the start of a run: how long one walk of a large output folder
// takes, with nothing to remove (the usual case) and with a leftover in every folder.
//
//   build/bench/bench_leftover_sweep [FOLDERS]   (default 20000, three copies and a transfers
//                                                 info in each, in a tree ten folders wide)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "packages/database/side_files.hpp"
#include "support/work_files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void touch(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "x";
}

// The folder of number `n`: a tree ten wide, as a server's folders of sites and jobs are.
fs::path folder_of(const fs::path& root, long n) {
    fs::path path = root;
    std::string digits = std::to_string(n);
    for (char c : digits) {
        path /= std::string(1, c);
    }
    return path / "job";
}

double sweep_seconds(const fs::path& root, std::size_t& removed) {
    const auto start = Clock::now();
    removed = sanitize::work_files::remove_stale_below(root, sanitize::SQLITE_SIDE_SUFFIXES, [](std::string_view) {
                  return true;
              }).size();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long folders = argc > 1 ? std::atol(argv[1]) : 20000;
    const fs::path root = fs::temp_directory_path() / ("bench_leftover_sweep_" + std::to_string(::getpid()));
    for (long n = 0; n < folders; ++n) {
        const fs::path folder = folder_of(root, n);
        fs::create_directories(folder);
        for (const char* name :
             {"data.sanitized0.db", "data.sanitized1.db", "history.sanitized0.db", "transfers_info.json"}) {
            touch(folder / name);
        }
    }
    std::size_t removed = 0;
    // The first walk meets a cold cache of the folders; the figure is the second's.
    (void)sweep_seconds(root, removed);
    const double clean = sweep_seconds(root, removed);
    std::printf("%ld folders, nothing to remove: %.3f s (%.1f us a folder)\n", folders, clean,
                clean * 1e6 / static_cast<double>(folders));
    for (long n = 0; n < folders; ++n) {
        const fs::path folder = folder_of(root, n);
        touch(folder / "data.sanitized2.db.incomplete-1");
        touch(folder / "data.sanitized2.db.incomplete-1-journal");
    }
    const double dirty = sweep_seconds(root, removed);
    std::printf("%ld folders, a work file and its journal in each: %.3f s (%zu removed, %.1f us a file)\n", folders,
                dirty, removed, dirty * 1e6 / static_cast<double>(removed));
    fs::remove_all(root);
    return 0;
}
