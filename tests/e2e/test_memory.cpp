// The memory a run takes for one very long cell: a profile whose known hosts list hundreds of
// thousands of addresses. The peak of the real executable, as the system counts it for the
// child, stays a small multiple of the cell above that of a run on a tiny list, with the
// leak audit as by default and with --scrub.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/rules_harness.hpp"
#include "support/test_helpers.hpp"

namespace testing_support {
namespace {

// About 20 MB of addresses: large enough that what is kept per address and per byte of the
// cell outweighs everything else, small enough for a slow machine.
constexpr std::int64_t LONG_LIST = 800000;
constexpr std::int64_t SHORT_LIST = 10;

// One profile whose known hosts list `count` distinct addresses: host names, host:port pairs
// and IPv4 addresses, many the prefix of another, as a server that collected every host its
// agents named keeps them. Returns the length of the settings cell.
std::uint64_t make_long_profile(SanitizerCase& run, std::int64_t count) {
    run.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
    run.exec(R"(
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < )" +
             std::to_string(count) + R"(),
hosts(list) AS (
  SELECT group_concat(CASE i % 3
           WHEN 0 THEN printf('fileserver-%d', i)
           WHEN 1 THEN printf('fileserver-%d.client-%d.example.com:%d', i - 1, i % 97, 3000 + i % 1000)
           ELSE printf('10.%d.%d.%d', i / 65536 % 256, i / 256 % 256, i % 256) END, ';')
  FROM s)
INSERT INTO profiles SELECT 1, 'all hosts',
  '{"settings": [{"name": "folder", "values": {"folder_defaults.known_hosts": "' || list || '"}}]}'
FROM hosts;)");
    return static_cast<std::uint64_t>(
        std::get<std::int64_t>(run.source().scalar("SELECT length(settings) FROM profiles")));
}

struct Peak {
    std::uint64_t cell_bytes = 0;
    std::uint64_t peak_bytes = 0;
};

Peak peak_of_run(std::int64_t addresses, const std::vector<std::string>& options) {
    SanitizerCase run;
    Peak peak;
    peak.cell_bytes = make_long_profile(run, addresses);
    run.run(options);
    EXPECT_EQ(run.result().status, 0) << run.result().err;
    peak.peak_bytes = run.result().peak_kib * 1024;
    return peak;
}

TEST(Memory, OneLongAddressListTakesASmallMultipleOfItsCell) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory and quarantine are no measure of the tool's own";
#endif
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // Bytes of peak memory above the tiny list's run, per byte of the cell: about 15 %
        // above what a run takes (4.4 and 5.1). Before the JSON reader read in place, the rule
        // kept its addresses as hashes and its lists were written from the fakes, they were
        // 12.6 and 16.9; before the store of fakes took twenty bytes an original, 8.3 with
        // --scrub; before the settings were read from the file on their own and the store
        // kept the profiles' fakes by their numbers, 5.5 and 7.5.
        double per_cell_byte;
    };
    const Case cases[] = {
        {"default", {}, 5.1},
        {"--scrub", {"--scrub"}, 6.0},
    };
    // The tiny runs first: a child's peak counts what it shared with the test before it
    // started the tool, and the test holds more once it has built a long list.
    std::vector<Peak> tiny;
    for (const Case& c : cases) {
        tiny.push_back(peak_of_run(SHORT_LIST, c.options));
        if (tiny.back().peak_bytes == 0) {
            GTEST_SKIP() << "this system does not tell the peak memory of a child";
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Peak large = peak_of_run(LONG_LIST, c.options);
        ASSERT_GT(large.cell_bytes, std::uint64_t{19} << 20);
        const double above = static_cast<double>(large.peak_bytes) - static_cast<double>(tiny[i].peak_bytes);
        const double per_cell_byte = above / static_cast<double>(large.cell_bytes);
        std::cout << "[ figure ] " << c.name << ": cell " << (large.cell_bytes >> 20) << " MiB, peak "
                  << (large.peak_bytes >> 20) << " MiB (a tiny list: " << (tiny[i].peak_bytes >> 20) << " MiB), "
                  << per_cell_byte << " bytes a byte of the cell\n";
        EXPECT_LT(per_cell_byte, c.per_cell_byte);
    }
}

}  // namespace
}  // namespace testing_support
