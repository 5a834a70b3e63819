// The leak audit's parts: the many-string search, the JSON-escaped forms of a value, and the
// detectors of secrets that no rule knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/detectors.hpp"
#include "packages/audit/searcher.hpp"

namespace {

using sanitize::audit::Finding;
using sanitize::audit::PatternSet;
using Hits = std::vector<std::pair<std::size_t, std::size_t>>;

Hits hits_of(const PatternSet& set, std::string_view text) {
    Hits hits;
    set.find(text, [&](std::size_t at, std::size_t length) { hits.emplace_back(at, length); });
    std::sort(hits.begin(), hits.end());
    return hits;
}

TEST(PatternSet, FindsEveryOccurrenceOfEveryPatternAndNothingElse) {
    PatternSet set;
    for (const char* pattern : {"abcdef", "abcdefgh", "10.20.30.40:3839", "short", "", "zzzzzz"}) {
        set.add(pattern);
    }
    set.seal();
    struct Case {
        std::string text;
        Hits hits;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"abcde", {}},
        {"abcdef", {{0, 6}}},
        {"xabcdefghx", {{1, 6}, {1, 8}}},
        {"abcdeg abcdefg", {{7, 6}}},
        {"host 10.20.30.40:3839;10.20.30.40:383", {{5, 16}}},
        {"short shorts", {}},  // shorter than the window: never kept
        {"zzzzzzz", {{0, 6}, {1, 6}}},
        {std::string("ab\0cdef", 7), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hits_of(set, c.text), c.hits) << c.text;
    }
    EXPECT_TRUE(set.contains("abcdefgh"));
    EXPECT_FALSE(set.contains("abcdefg"));
}

TEST(PatternSet, LongPatternsAreFoundByTheirFirstBytes) {
    PatternSet set;
    const std::string long_value(PatternSet::MAX_LENGTH + 100, 'k');
    set.add(long_value);
    set.seal();
    const std::string text = "<" + long_value.substr(0, PatternSet::MAX_LENGTH) + ">";
    EXPECT_EQ(hits_of(set, text), (Hits{{1, PatternSet::MAX_LENGTH}}));
}

// Against the plain search, on a small alphabet so that windows, first bytes and lengths are
// shared by many patterns, with patterns of every tier (6, 7, 8 to 10, 11 bytes and more).
TEST(PatternSet, FindsWhatAPlainSearchFinds) {
    std::mt19937 random(7);
    auto random_text = [&](std::size_t length) {
        std::string text(length, 'a');
        for (char& c : text) {
            c = "ab:/"[random() % 4];
        }
        return text;
    };
    for (int round = 0; round < 40; ++round) {
        PatternSet set;
        std::vector<std::string> patterns;
        // Every other round has long patterns only.
        const std::size_t shortest = round % 2 == 0 ? PatternSet::MIN_LENGTH : 11;
        for (int i = 0; i < 40; ++i) {
            patterns.push_back(random_text(shortest + random() % 24));
            set.add(patterns.back());
        }
        set.seal();
        // Random stretches, whole patterns and patterns cut short by a byte.
        std::string text;
        while (text.size() < 2000) {
            text += random_text(random() % 8);
            const std::string& pattern = patterns[random() % patterns.size()];
            text += random() % 3 == 0 ? pattern.substr(0, pattern.size() - 1) : pattern;
        }
        Hits wanted;
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::vector<std::size_t> lengths;
            for (const std::string& pattern : patterns) {
                if (text.compare(at, pattern.size(), pattern) == 0) {
                    lengths.push_back(pattern.size());
                }
            }
            std::sort(lengths.begin(), lengths.end());
            lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
            for (std::size_t length : lengths) {
                wanted.emplace_back(at, length);
            }
        }
        ASSERT_FALSE(wanted.empty());
        EXPECT_EQ(hits_of(set, text), wanted) << "round " << round;
    }
}

TEST(JsonEscapedForms, CoverUnicodeEscapesAndEscapedSlashes) {
    EXPECT_EQ(sanitize::audit::json_escaped_forms("plain-text"), std::vector<std::string>{});
    const auto forms = sanitize::audit::json_escaped_forms("Zo\xC3\xAB/\"x\"\n\xF0\x9F\x98\x80");
    for (const char* wanted :
         {R"(Zo\u00eb/\"x\"\n\ud83d\ude00)", R"(Zo\u00EB/\"x\"\n\uD83D\uDE00)", R"(Zo\u00eb\/\"x\"\n\ud83d\ude00)",
          "Zo\xC3\xAB/\\\"x\\\"\\n\xF0\x9F\x98\x80", "Zo\xC3\xAB\\/\\\"x\\\"\\n\xF0\x9F\x98\x80"}) {
        EXPECT_NE(std::find(forms.begin(), forms.end(), wanted), forms.end()) << wanted;
    }
}

struct Detected {
    Finding kind;
    std::string text;
    friend bool operator==(const Detected&, const Detected&) = default;
};

std::vector<Detected> detected(std::string_view text) {
    std::vector<Detected> found;
    sanitize::audit::detect(text, [&](Finding kind, std::size_t at, std::size_t length) {
        found.push_back({kind, std::string(text.substr(at, length))});
    });
    return found;
}

TEST(Detectors, FindWhatNoRuleReplaces) {
    struct Case {
        std::string text;
        std::vector<Detected> found;
    };
    const std::vector<Case> cases{
        {"write to name+tag@company.consulting today", {{Finding::Email, "name+tag@company.consulting"}}},
        {"a@b.c", {}},
        {"x@example.com, y@mail.example.org.",
         {{Finding::Email, "x@example.com"}, {Finding::Email, "y@mail.example.org"}}},
        {"no address @ here", {}},
        {"user@host.c0m", {}},
        {"J\xC3\xB6rg@b\xC3\xBCro.example", {{Finding::Email, "J\xC3\xB6rg@b\xC3\xBCro.example"}}},
        {"sftp://svc:pw@10.1.2.3/x", {{Finding::UrlWithPassword, "sftp://svc:pw@10.1.2.3"}}},
        {"https://host/path?a=b@c", {}},
        {"https://user@host.example/", {{Finding::Email, "user@host.example"}}},
        {"-----BEGIN RSA PRIVATE KEY-----\\nAAAA\\n-----END RSA PRIVATE KEY-----\\n",
         {{Finding::PrivateKey, "-----BEGIN RSA PRIVATE KEY-----\\nAAAA\\n-----END RSA PRIVATE KEY-----"}}},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----", {}},
        {"-----BEGIN PRIVATE KEY-----", {{Finding::PrivateKey, "-----BEGIN PRIVATE KEY-----"}}},
    };
    for (const Case& c : cases) {
        auto found = detected(c.text);
        auto wanted = c.found;
        auto order = [](const Detected& a, const Detected& b) {
            return std::pair(static_cast<int>(a.kind), a.text) < std::pair(static_cast<int>(b.kind), b.text);
        };
        std::sort(found.begin(), found.end(), order);
        std::sort(wanted.begin(), wanted.end(), order);
        EXPECT_EQ(found.size(), wanted.size()) << c.text;
        EXPECT_TRUE(found == wanted) << c.text;
    }
}

// Hostile texts cost time linear in their length.
TEST(Detectors, StayLinearOnLongTexts) {
    std::string many_at(2'000'000, 'a');
    for (std::size_t i = 0; i < many_at.size(); i += 3)
        many_at[i] = '@';
    std::string long_local(2'000'000, 'a');
    long_local += "@";
    std::string keys;
    for (int i = 0; i < 100000; ++i)
        keys += "-----BEGIN A PRIVATE KEY-----";
    for (const std::string* text : {&many_at, &long_local, &keys}) {
        std::size_t count = 0;
        sanitize::audit::detect(*text, [&](Finding, std::size_t, std::size_t) { ++count; });
        (void)count;
    }
    SUCCEED();
}

}  // namespace
