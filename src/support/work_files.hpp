#pragma once
// Names of files that are still being made. A file is made under "<final name>.incomplete-<pid>"
// (a temporary file under "<final name>.tmp-<pid>") and gets its final name only when it is
// complete. A process killed without warning (SIGKILL, power loss) leaves such files behind;
// the process id in the name tells whether their maker still runs.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize::work_files {

// "<final path>.incomplete-<this process's id>"
std::filesystem::path incomplete_path(const std::filesystem::path& final_path);

struct StaleFile {
    std::filesystem::path path;
    long pid = 0;
};

// The process id in a work file's name, or 0 when the name is not one of a work file. The names
// of its side files count too: the name of a file made under "<final name>.incomplete-<pid>"
// with one of `side_endings` added.
long maker_of(const std::string& file_name, std::span<const char* const> side_endings);

// Removes every work file directly in `folder` whose maker no longer runs (this process
// counts as gone: it has made none there yet), and returns what it removed. Files of live
// processes, and entries it cannot remove, stay. With `name_start`, only the work files whose
// names begin with it: a folder that others use too (the system's temporary folder).
std::vector<StaleFile> remove_stale(const std::filesystem::path& folder, std::span<const char* const> side_endings,
                                    std::string_view name_start = {});

}  // namespace sanitize::work_files
