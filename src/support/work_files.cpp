/*
 * Builds the names under which files are made, takes such names apart again, and clears folders of
 * abandoned ones. parse_name alone reads the marks and the id out of a name, and both the lookups
 * and the sweeps rest on it. A sweep lists a folder and passes the listing to remove_stale_in,
 * which picks candidates by name but leaves the decision to delete to platform::remove_abandoned.
 * No state is kept between calls, and a folder that cannot be listed is passed over without an
 * error.
 */
#include "support/work_files.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "support/platform.hpp"

namespace sanitize::work_files {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view INCOMPLETE_MARK = ".incomplete-";
constexpr std::string_view TEMPORARY_MARK = ".tmp-";

// The decimal number that makes up all of `digits`, or 0.
long parse_pid(std::string_view digits) {
    if (digits.empty() || digits.size() > 18) {
        return 0;
    }
    long value = 0;
    for (char c : digits) {
        // One foreign character voids the whole text: "42x" gives 0, not 42. The text "0" gives 0
        // too, so callers can take 0 as no id.
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}
}  // namespace

fs::path incomplete_path(const fs::path& final_path) {
    fs::path path = final_path;
    // Appending with += adds no separator, so the file lies in the same folder as its final name:
    // "out/a.db" in process 42 becomes "out/a.db.incomplete-42".
    path += std::string(INCOMPLETE_MARK) + std::to_string(platform::process_id());
    return path;
}

namespace {
// A work file's name taken apart.
struct WorkFileName {
    std::string_view final_name;
    long pid = 0;
};

// The returned final_name is a view into `name`, whose text must outlive it. The last mark counts,
// and it may not stand at the very start, since the final name would then be empty.
WorkFileName parse_name(std::string_view name, std::span<const char* const> side_endings) {
    const auto incomplete = name.rfind(INCOMPLETE_MARK);
    if (incomplete != std::string_view::npos && incomplete > 0) {
        std::string_view rest = name.substr(incomplete + INCOMPLETE_MARK.size());
        // At most one ending is cut off, the first that matches: with "-wal" among them,
        // "a.db.incomplete-42-wal" leaves "42".
        for (std::string_view suffix : side_endings) {
            if (ends_with(rest, suffix)) {
                rest.remove_suffix(suffix.size());
                break;
            }
        }
        if (long pid = parse_pid(rest); pid > 0) {
            return {name.substr(0, incomplete), pid};
        }
    }
    // Also reached when the text after the first mark is no id: "a.incomplete-x.tmp-7" gives
    // "a.incomplete-x" and 7. Side endings are not cut here, so "a.tmp-7-wal" is no work file.
    const auto temporary = name.rfind(TEMPORARY_MARK);
    if (temporary != std::string_view::npos && temporary > 0) {
        if (long pid = parse_pid(name.substr(temporary + TEMPORARY_MARK.size())); pid > 0) {
            return {name.substr(0, temporary), pid};
        }
    }
    return {};
}
}  // namespace

long maker_of(const std::string& file_name, std::span<const char* const> side_endings) {
    return parse_name(file_name, side_endings).pid;
}

std::string_view final_name_of(std::string_view file_name, std::span<const char* const> side_endings) {
    return parse_name(file_name, side_endings).final_name;
}

namespace {
// Removes the abandoned work files among `entries`, the listing of `folder`, then their side
// files and those whose work file is gone. Appends what it removed to `removed`.
void remove_stale_in(const fs::path& folder, const std::vector<platform::FolderEntry>& entries,
                     std::span<const char* const> side_endings, const FinalNames& ours,
                     std::vector<StaleFile>& removed) {
    struct Candidate {
        const platform::FolderEntry* entry;
        long pid;
        // For a side file: the name of its work file.
        std::string_view work_file;
    };
    // Side files wait for a second pass, because the listing may name them before the work file
    // whose fate decides theirs. The pointers and views kept here point into `entries`.
    std::vector<Candidate> side_files;
    std::vector<std::string_view> kept;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.is_directory || entry.is_symlink) {
            continue;
        }
        const auto [final_name, pid] = parse_name(entry.name, side_endings);
        // The id is tested first, so `ours` is asked only about names that parsed.
        if (pid == 0 || !ours(final_name)) {
            continue;
        }
        const std::string_view name = entry.name;
        std::string_view work_file = name;
        for (std::string_view ending : side_endings) {
            // Parsed without endings, the shortened name must itself be a work file's name with
            // the same id.
            if (ends_with(name, ending) && parse_name(name.substr(0, name.size() - ending.size()), {}).pid == pid) {
                work_file = name.substr(0, name.size() - ending.size());
                break;
            }
        }
        if (work_file.size() != name.size()) {
            side_files.push_back({&entry, pid, work_file});
            continue;
        }
        // The test and the removal are one step: the lock is tried on the file that is removed.
        fs::path path = folder / platform::utf8_path(entry.name);
        if (platform::remove_abandoned(path, platform::LeftoverKind::WorkFile)) {
            removed.push_back({std::move(path), pid});
        } else {
            // Whatever the reason the file was not removed, its name is remembered to protect its
            // side files.
            kept.push_back(name);
        }
    }
    // A side file goes with its work file; one whose work file still stands belongs to it.
    for (const Candidate& side : side_files) {
        // A work file absent from the listing is not in `kept` either, so its orphaned side files
        // are tried too.
        if (std::find(kept.begin(), kept.end(), side.work_file) != kept.end()) {
            continue;
        }
        fs::path path = folder / platform::utf8_path(side.entry->name);
        if (platform::remove_abandoned(path, platform::LeftoverKind::SideFile)) {
            removed.push_back({std::move(path), side.pid});
        }
    }
}
}  // namespace

std::vector<StaleFile> remove_stale(const fs::path& folder, std::span<const char* const> side_endings,
                                    std::string_view name_start) {
    std::vector<StaleFile> removed;
    // A failed listing gives an empty result, just as a folder with nothing to remove does.
    if (const platform::FolderListing listing = platform::list_folder(folder); !listing.failure) {
        remove_stale_in(
            folder, listing.entries, side_endings,
            [name_start](std::string_view final_name) { return final_name.starts_with(name_start); }, removed);
    }
    return removed;
}

std::vector<StaleFile> remove_stale_below(const fs::path& root, std::span<const char* const> side_endings,
                                          const FinalNames& ours, const std::optional<fs::path>& spared) {
    std::vector<StaleFile> removed;
    struct Pending {
        fs::path directory;
        fs::path relative;
    };
    // An explicit stack replaces recursion, so deep trees do not use up the call stack. The root's
    // relative path is empty, which makes its child "a" simply "a".
    std::vector<Pending> stack{{root, fs::path()}};
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        const platform::FolderListing listing = platform::list_folder(current.directory);
        if (listing.failure) {
            continue;
        }
        remove_stale_in(current.directory, listing.entries, side_endings, ours, removed);
        for (const platform::FolderEntry& entry : listing.entries) {
            if (!entry.is_directory || entry.is_symlink) {
                continue;
            }
            const fs::path name = platform::utf8_path(entry.name);
            fs::path relative = current.relative / name;
            // Paths are compared as written, without asking the file system, so `spared` must be
            // spelled as the walk builds it: "a/b", not "./a/b". Skipping the folder here leaves
            // out everything below it as well.
            if (spared && relative == *spared) {
                continue;
            }
            stack.push_back({current.directory / name, std::move(relative)});
        }
    }
    return removed;
}

}  // namespace sanitize::work_files
