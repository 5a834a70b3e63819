// The leak audit's many-string search on its own: a set of replaced values shaped like the
// transfers rule's (64-digit hexadecimal ids, base32 secrets, a few short names), searched
// in a text shaped like the tables a server keeps (hexadecimal ids that are not in the set,
// paths, words), with some values planted. Prints the time per byte of text.
//
//   bench_audit_search [PATTERNS [MEGABYTES]]     (defaults: 450000 patterns, 64 MB)
//
// Output, one line:
//   audit_search patterns=<n> bytes=<b> seal_s=<s> ns_per_byte=<x> hits=<h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "packages/audit/searcher.hpp"

namespace {

std::string random_text(std::mt19937_64& random, std::size_t length, std::string_view alphabet) {
    std::string text(length, ' ');
    for (char& c : text) {
        c = alphabet[random() % alphabet.size()];
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t patterns = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 450000;
    const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
    constexpr std::string_view HEX = "0123456789abcdef";
    constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    constexpr std::string_view WORDS = "abcdefghijklmnopqrstuvwxyz";
    std::mt19937_64 random(42);

    sanitize::audit::PatternSet set;
    std::vector<std::string> planted;
    for (std::size_t i = 0; i < patterns; ++i) {
        std::string value = i % 3 == 0   ? random_text(random, 64, HEX)
                            : i % 3 == 1 ? random_text(random, 52, BASE32)
                                         : "/srv/projects/p" + std::to_string(i) + "/shared";
        if (i % 1000 == 0) {
            value = random_text(random, 6 + i % 2, WORDS);
        }
        set.add(value);
        if (i % 5000 == 0) {
            planted.push_back(value);
        }
    }
    const auto seal_start = std::chrono::steady_clock::now();
    set.seal();
    const std::chrono::duration<double> seal = std::chrono::steady_clock::now() - seal_start;

    std::vector<std::string> cells;
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < megabytes << 20; ++i) {
        std::string cell = "{\"id\":\"" + random_text(random, 64, HEX) + "\",\"path\":\"/srv/projects/p" +
                           std::to_string(i % 100000) + "/shared/" + random_text(random, 12, WORDS) +
                           "\",\"secret\":\"" + random_text(random, 52, BASE32) + "\"}";
        if (i % 997 == 0) {
            cell += planted[i % planted.size()];
        }
        bytes += cell.size();
        cells.push_back(std::move(cell));
    }

    std::size_t hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& cell : cells) {
        set.find(cell, [&](std::size_t, std::size_t) { ++hits; });
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("audit_search patterns=%zu bytes=%zu seal_s=%.3f ns_per_byte=%.3f hits=%zu\n", patterns, bytes,
                seal.count(), elapsed.count() * 1e9 / static_cast<double>(bytes), hits);
    return 0;
}
