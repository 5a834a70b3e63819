// Log lines formed on several threads at once (the audit's workers log too): each keeps the
// layout, whatever the others do with the time prefix. Run under ThreadSanitizer by
// scripts/test.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace sanitize::log {
namespace {

TEST(LogLines, KeepTheirLayoutWhenSeveralThreadsFormThem) {
    const std::regex layout(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] (INFO|WARNING) \[Audit\] line \d+ of \d\n)");
    constexpr int THREADS = 4;
    constexpr int LINES = 2000;
    std::atomic<int> wrong{0};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                const std::string line = format_line(i % 2 == 0 ? Level::Info : Level::Warning, "Audit",
                                                     "line " + std::to_string(i) + " of " + std::to_string(t));
                (std::regex_match(line, layout) ? right : wrong).fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(right.load(), THREADS * LINES);
}

}  // namespace
}  // namespace sanitize::log
