#include "support/work_files.hpp"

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
    path += std::string(INCOMPLETE_MARK) + std::to_string(platform::process_id());
    return path;
}

long maker_of(const std::string& file_name, std::span<const char* const> side_endings) {
    std::string_view name = file_name;
    const auto incomplete = name.rfind(INCOMPLETE_MARK);
    if (incomplete != std::string_view::npos && incomplete > 0) {
        std::string_view rest = name.substr(incomplete + INCOMPLETE_MARK.size());
        for (std::string_view suffix : side_endings) {
            if (ends_with(rest, suffix)) {
                rest.remove_suffix(suffix.size());
                break;
            }
        }
        if (long pid = parse_pid(rest); pid > 0) {
            return pid;
        }
    }
    const auto temporary = name.rfind(TEMPORARY_MARK);
    if (temporary != std::string_view::npos && temporary > 0) {
        return parse_pid(name.substr(temporary + TEMPORARY_MARK.size()));
    }
    return 0;
}

std::vector<StaleFile> remove_stale(const fs::path& folder, std::span<const char* const> side_endings,
                                    std::string_view name_start) {
    std::vector<StaleFile> removed;
    const platform::FolderListing listing = platform::list_folder(folder);
    if (listing.failure) {
        return removed;
    }
    const long self = platform::process_id();
    // Listed first and removed afterwards, so removing cannot disturb the listing.
    std::vector<StaleFile> stale;
    for (const platform::FolderEntry& entry : listing.entries) {
        if (!entry.name.starts_with(name_start)) {
            continue;
        }
        const long pid = maker_of(entry.name, side_endings);
        if (pid == 0 || (pid != self && platform::process_running(pid))) {
            continue;
        }
        if (entry.is_directory && !entry.is_symlink) {
            continue;
        }
        stale.push_back({folder / platform::utf8_path(entry.name), pid});
    }
    for (StaleFile& file : stale) {
        if (platform::remove_file(file.path)) {
            removed.push_back(std::move(file));
        }
    }
    return removed;
}

}  // namespace sanitize::work_files
