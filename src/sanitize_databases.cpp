#include "sanitize_databases.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <iostream>
#include <new>
#include <system_error>
#include <vector>

#include "support/errors.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"

namespace sanitize {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> QUALIFYING_NAMES{"data.db", "history.db"};

bool qualifies(const std::string& name) {
    for (std::string_view wanted : QUALIFYING_NAMES) {
        if (name == wanted) {
            return true;
        }
    }
    return false;
}

// Turns library errors into the tool's kinds, so every report starts with a kind.
template <typename Action>
void with_context(const std::string& context, Action&& action) {
    try {
        action();
    } catch (Error& error) {
        error.add_context(context);
        throw;
    } catch (const fs::filesystem_error& error) {
        FileSystemError wrapped(error.what());
        wrapped.add_context(context);
        throw wrapped;
    }
}

void make_directories(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        return;
    }
    fs::create_directories(path, error);
    if (error) {
        throw FileSystemError("cannot create directory '" + path.string() + "': " + error.message());
    }
}

void remove_leftovers(const fs::path& file) noexcept {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        fs::path leftover = file;
        leftover += suffix;
        fs::remove(leftover, ignored);
    }
}

struct WalkEntry {
    std::string name;
    bool is_directory = false;
    bool is_symlink = false;
};

// One listing of a folder, in the file system's order. Nothing when it cannot be listed.
std::optional<std::vector<WalkEntry>> list_directory(const fs::path& path) {
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error) {
        return std::nullopt;
    }
    std::vector<WalkEntry> entries;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        WalkEntry entry;
        entry.name = it->path().filename().string();
        std::error_code ignored;
        entry.is_directory = it->is_directory(ignored);  // links followed
        entry.is_symlink = it->is_symlink(ignored);
        entries.push_back(std::move(entry));
    }
    if (error) {
        return std::nullopt;
    }
    return entries;
}

void process_directory(const fs::path& directory, const fs::path& relative, const std::vector<WalkEntry>& entries,
                       const fs::path& output_dir) {
    std::vector<std::string> files;
    for (const WalkEntry& entry : entries) {
        if (!entry.is_directory && qualifies(entry.name)) {
            files.push_back(entry.name);
        }
    }
    if (files.empty()) {
        return;
    }

    const fs::path target = relative.empty() ? output_dir : output_dir / relative;
    make_directories(target);

    TransfersInfo info;
    for (const std::string& file : files) {
        const fs::path source = directory / file;
        const fs::path copy_path = target / get_file_name(target.string(), file);
        log::SANITIZER.info("Processing '" + source.string() + "'...");
        with_context("while sanitizing '" + source.string() + "'", [&] { sanitize_database(source, copy_path, info); });
        log::SANITIZER.info("Done with '" + source.string() + "'. Sanitized db saved to '" + copy_path.string() + "'");
    }

    const fs::path info_path = target / TRANSFERS_INFO_FILE_NAME;
    with_context("while writing '" + info_path.string() + "'", [&] {
        platform::write_file_atomically(info_path, [&](const auto& write) { info.write_json(write); });
    });
    log::SANITIZER.info("Original transfers data saved to '" + info_path.string() + "'");
}

}  // namespace

std::string get_output_path() {
    return (platform::executable_path().parent_path() / OUTPUT_FOLDER_NAME).string();
}

std::string get_file_name(const std::string& file_path, const std::string& name) {
    const auto dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    for (unsigned long long n = 0;; ++n) {
        std::string candidate = base + ".sanitized" + std::to_string(n) + extension;
        std::error_code error;
        // Only a regular file (or a link to one) makes a name taken.
        if (!fs::is_regular_file(fs::path(file_path) / candidate, error)) {
            return candidate;
        }
    }
}

void sanitize_database(const fs::path& source, const fs::path& copy_path, TransfersInfo& info) {
    {
        // Copying onto a folder or another non-file entry fails, as writing to it would.
        std::error_code error;
        auto status = fs::symlink_status(copy_path, error);
        if (!error && fs::exists(status) && !fs::is_regular_file(fs::status(copy_path, error))) {
            throw FileSystemError("cannot create '" + copy_path.string() +
                                  "': " + std::make_error_code(std::errc::file_exists).message());
        }
    }
    // The copy is worked on under a name that does not look finished, so that a file named
    // *.sanitized<N>.db never holds unsanitized data, whatever happens to the process.
    fs::path work_path = copy_path;
    work_path += ".incomplete-" + std::to_string(platform::process_id());
    remove_leftovers(work_path);

    TransfersInfo database_info;
    try {
        platform::copy_file_content(source, work_path);
        ServerDatabase database(work_path.string());
        database.connect();
        try {
            // Read before any rule runs: the map keeps the folder ids the source held.
            database_info = database.get_transfers_data();
            for (auto& table : database.tables()) {
                with_context("table '" + table->name() + "'", [&] { table->sanitize(); });
            }
            database.release();
        } catch (...) {
            database.abandon();
            throw;
        }
        platform::sync_file(work_path);
        // An earlier copy is never overwritten, not even one that appeared meanwhile.
        platform::rename_no_replace(work_path, copy_path);
    } catch (...) {
        remove_leftovers(work_path);
        throw;
    }
    info.merge(std::move(database_info));
}

void run(const std::string& source_dir, const fs::path& output_dir) {
    {
        std::error_code error;
        if (!fs::is_directory(source_dir, error)) {
            throw FileNotFoundError("Source directory '" + source_dir + "' not found!");
        }
    }
    make_directories(output_dir);
    log::set_log_file(output_dir / LOG_FILE_NAME);

    // Top-down and depth first: a folder is handled completely, its transfers info
    // included, before its subfolders are entered in listing order. Links to folders below
    // the start are not entered.
    struct Pending {
        fs::path directory;
        fs::path relative;
    };
    std::vector<Pending> stack{{fs::path(source_dir), fs::path()}};
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        auto entries = list_directory(current.directory);
        if (!entries) {
            continue;
        }
        process_directory(current.directory, current.relative, *entries, output_dir);
        for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
            if (it->is_directory && !it->is_symlink) {
                stack.push_back({current.directory / it->name, current.relative / it->name});
            }
        }
    }
}

int main_entry(int argc, char** argv) {
    CLI::App app{"Sanitize customer's databases.", "sanitize_databases"};
    std::string path;
    app.add_option("path", path, "path to directory with databases")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << "Usage: sanitize_databases [-h] path\nsanitize_databases: error: " << error.what() << std::endl;
        return 2;
    }

    try {
        path = platform::strip_trailing_quotes(path, platform::IS_WINDOWS);
        run(path, get_output_path());
        return 0;
    } catch (const Error& error) {
        platform::write_stderr(error.report() + "\n");
    } catch (const fs::filesystem_error& error) {
        platform::write_stderr(std::string("FileSystemError: ") + error.what() + "\n");
    } catch (const std::bad_alloc&) {
        platform::write_stderr("MemoryError: out of memory\n");
    } catch (const std::exception& error) {
        platform::write_stderr(std::string("Error: ") + error.what() + "\n");
    }
    return 1;
}

}  // namespace sanitize

#ifdef SANITIZE_DATABASES_MAIN
int main(int argc, char** argv) {
    return sanitize::main_entry(argc, argv);
}
#endif
