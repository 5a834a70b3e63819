// The whole sanitizing of one database file, through the same code the executable runs,
// the leak audit included: the input is the file. It must end in success or a typed error,
// and after an error no copy and no journal may be left.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sanitize_databases.hpp"
#include "support/errors.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sanitize::log::set_stderr_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / ("fuzz-database-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    const fs::path source = folder / "data.db";
    const fs::path copy = folder / "data.sanitized0.db";
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    sanitize::TransfersInfo info;
    bool failed = false;
    try {
        // The audit is on, as by default; every other input runs it under --strict too, so
        // that removing a copy the audit rejects is exercised as well, and every other pair
        // with --scrub, which rewrites what the audit finds.
        sanitize::AuditOptions audit;
        audit.strict = size % 2 == 1;
        audit.scrub = size % 4 >= 2;
        sanitize::sanitize_database(source, copy, info, audit);
    } catch (const sanitize::Error&) {
        failed = true;
    }
    // The transfers info is written after the copy is finished: its own error (a job run's
    // name with no JSON form) leaves the finished copy, as it should.
    try {
        (void)info.to_json();
    } catch (const sanitize::Error&) {
    }
    if (failed && fs::exists(copy)) std::abort();
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find("incomplete") != std::string::npos) std::abort();
    }
    std::error_code ignored;
    fs::remove(copy, ignored);
    return 0;
}
