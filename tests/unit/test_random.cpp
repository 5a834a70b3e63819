#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/random.hpp"

namespace sanitize {
namespace {

// Strong bytes of many sizes, drawn one after another: small ones come from a pool that is
// refilled as it runs out, large ones straight from the system.
std::vector<std::string> draws(std::size_t count) {
    const std::size_t sizes[] = {32, 1, 300, 17, 4096, 255, 256, 257, 64};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = sizes[i % std::size(sizes)];
        const std::vector<unsigned char> bytes = random::secure_bytes(size);
        EXPECT_EQ(bytes.size(), size);
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

// No stretch of strong bytes is handed out twice, on one thread or on two, however the sizes
// of the requests fall against the pool's refills.
TEST(StrongBytes, NeverRepeatOnOneThreadOrAcrossThreads) {
    std::vector<std::string> other;
    std::thread worker([&other] { other = draws(3000); });
    std::vector<std::string> mine = draws(3000);
    worker.join();
    std::set<std::string> seen;
    for (const std::vector<std::string>* list : {&mine, &other}) {
        for (const std::string& bytes : *list) {
            if (bytes.size() < 16) {
                continue;  // a byte or two may come again by chance
            }
            EXPECT_TRUE(seen.insert(bytes).second) << "a draw of " << bytes.size() << " bytes came twice";
            EXPECT_NE(bytes, std::string(bytes.size(), '\0'));
        }
    }
}

// Every value of a byte comes up, about as often as any other.
TEST(StrongBytes, AreSpreadOverEveryByteValue) {
    std::vector<std::size_t> counts(256, 0);
    for (int i = 0; i < 2000; ++i) {
        for (const unsigned char b : random::secure_bytes(32)) {
            ++counts[b];
        }
    }
    // 64 000 bytes: 250 of each value expected; a fair source stays well within these bounds.
    for (std::size_t value = 0; value < counts.size(); ++value) {
        EXPECT_GT(counts[value], 150U) << value;
        EXPECT_LT(counts[value], 350U) << value;
    }
}

}  // namespace
}  // namespace sanitize
