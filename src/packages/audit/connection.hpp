#pragma once
// The audit's own connections to a finished copy: it reads (and a scrub writes) on
// connections apart from the tool's, each used by one thread only.
#include <string>

#include "packages/database/sqlite_handles.hpp"

namespace sanitize::audit {

// A connection that only reads the copy at `path`; only the thread it is handed to uses it,
// so SQLite's own lock around every call is left out.
Connection open_for_reading(const std::string& path);
// A connection that reads and writes it, and overwrites what it deletes.
Connection open_for_writing(const std::string& path);

}  // namespace sanitize::audit
