// On one core (`taskset -c 0`) the executor has no worker at all: every job runs on the main
// thread when it is waited for. A run there must do exactly what a run on every core does.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Builds the same database for each run: 2000 transfers under one job run, three settings rows
// that each hold only a peerCert, and a notes table with plain text. The fixed contents let the
// two logs be compared.
void make_source(const fs::path& path) {
    Sqlite db(path);
    db.exec(R"(
      CREATE TABLE job_runs (id INTEGER PRIMARY KEY, name TEXT);
      INSERT INTO job_runs VALUES (1, 'Nightly run');
      CREATE TABLE transfers (id INTEGER PRIMARY KEY, job_run_id INTEGER, folderid TEXT, rw_secret TEXT,
                              ro_secret TEXT);
      CREATE TABLE app_config (id INTEGER PRIMARY KEY, settings TEXT);
      INSERT INTO app_config (settings) VALUES ('{"peerCert": "a"}'), ('{"peerCert": "b"}'), ('{"peerCert": "c"}');
      CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);
      INSERT INTO notes (body) VALUES ('nothing to see');
    )");
    // The recursion stops after 2000, and each number is padded to 64 hex digits, so row 255 gets
    // 62 zeros and then ff. The folderid values are therefore distinct and of one length, which
    // the checks on the copy rely on.
    db.exec(
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 2000) "
        "INSERT INTO transfers SELECT i, 1, printf('%064x', i), 'G' || i, 'H' || i FROM s");
}

// The log without its times, and with the folder of the run made the same.
std::vector<std::string> messages_of(const fs::path& output, const fs::path& root) {
    std::vector<std::string> messages;
    for (std::string message : log_messages(read_file(output / "output.log"))) {
        // Each search starts again from the front, and the loop ends once the root is gone. It
        // needs a root that is not empty, since an empty one would be found forever.
        for (std::size_t at; (at = message.find(root.string())) != std::string::npos;) {
            message.replace(at, root.string().size(), "<root>");
        }
        messages.push_back(message);
    }
    return messages;
}

TEST(OneCore, ARunOnOneCoreDoesWhatARunOnEveryCoreDoes) {
    const fs::path taskset = "/usr/bin/taskset";
    if (!fs::exists(taskset)) {
        GTEST_SKIP() << "taskset (package util-linux) is not installed: one core cannot be chosen";
    }
    std::vector<std::vector<std::string>> logs;
    // The unrestricted run comes first, so logs[0] is from every core and logs[1] from one.
    for (bool one_core : {false, true}) {
        // Each pass has its own folder, so the runs share no files, but their paths differ and
        // must be evened out before comparing.
        TempDir temp;
        fs::create_directories(temp / "src");
        make_source(temp / "src" / "data.db");
        const fs::path tool = install_tool(temp / "bin");
        const fs::path output = temp / "out";
        const RunResult result =
            one_core ? run_program(taskset,
                                   {"-c", "0", tool.string(), (temp / "src").string(), "--output-dir", output.string()})
                     : run_program(tool, {(temp / "src").string(), "--output-dir", output.string()});
        // A failed run leaves the test here, so both logs exist when they are compared.
        ASSERT_EQ(result.status, 0) << result.err;
        Sqlite copy(output / "data.sanitized0.db");
        EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok");
        // Joining an empty string turns the count into text. Two folder ids mapped to the same
        // replacement would bring it below 2000.
        EXPECT_EQ(copy.text("SELECT count(DISTINCT folderid) || '' FROM transfers"), "2000");
        EXPECT_EQ(copy.text("SELECT count(*) || '' FROM transfers WHERE length(folderid) <> 64"), "0");
        // Every settings row got two new pairs of its own.
        std::set<std::string> keys;
        for (const auto& row : copy.query("SELECT settings FROM app_config")) {
            const auto settings = sanitize::json::parse(std::get<std::string>(row[0]));
            keys.insert(settings.as_object().find("peerCertPrivateKey")->as_string());
            keys.insert(settings.as_object().find("webCertPrivateKey")->as_string());
        }
        // Three rows with two private keys each give 6, and a key used twice would collapse in the
        // set.
        EXPECT_EQ(keys.size(), 6U);
        logs.push_back(messages_of(output, temp.path()));
    }
    // Comparing the vectors checks the order of messages as well as their text and number.
    EXPECT_EQ(logs[0], logs[1]);
}

}  // namespace
