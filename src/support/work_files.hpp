#pragma once
// Names of files that are still being made. A file is made under "<final name>.incomplete-<pid>"
// (a temporary file under "<final name>.tmp-<pid>") and gets its final name only when it is
// complete. A process killed without warning (SIGKILL, power loss) leaves such files behind.
// Whether one is abandoned is told by the lock its maker holds on it while it lives
// (platform::WorkFileScope), never by the process id in its name: another host, or a later
// process, may have that id. The id is named in the log as a hint.
#include <filesystem>
#include <functional>
#include <optional>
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

// Removes every abandoned work file directly in `folder` (platform::remove_abandoned), with the
// side files of those it removed and of those that are gone, and returns what it removed. Files
// that a process still makes, files of other users, and entries it cannot remove stay. With
// `name_start`, only the work files whose names begin with it: a folder that others use too
// (the system's temporary folder).
std::vector<StaleFile> remove_stale(const std::filesystem::path& folder, std::span<const char* const> side_endings,
                                    std::string_view name_start = {});

// The name that a work file's content is to get: "<final name>" of "<final name>.incomplete-<pid>"
// (with a side ending or not) or of "<final name>.tmp-<pid>". Empty for any other name.
std::string_view final_name_of(std::string_view file_name, std::span<const char* const> side_endings);

// Whether a run makes work files for this final name (final_name_of).
using FinalNames = std::function<bool(std::string_view final_name)>;

// The same as remove_stale in `root` and in every folder below it, in one walk that enters no
// link and no junction, for the work files whose final names `ours` takes: a folder there may
// hold other files too. `spared`, a folder below `root` given relative to it, is not entered:
// the source folder, which the tool only reads.
std::vector<StaleFile> remove_stale_below(const std::filesystem::path& root, std::span<const char* const> side_endings,
                                          const FinalNames& ours,
                                          const std::optional<std::filesystem::path>& spared = std::nullopt);

}  // namespace sanitize::work_files
