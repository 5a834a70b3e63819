// The leak audit's parts: the many-string search, the JSON-escaped forms of a value, and the
// detectors of secrets that no rule knows.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/cell_search.hpp"
#include "packages/audit/detectors.hpp"
#include "packages/audit/forms/encoded_forms.hpp"
#include "packages/audit/searcher.hpp"
#include "packages/audit/spellings.hpp"
#include "support/encoding.hpp"
#include "support/replacements.hpp"
#include "support/test_helpers.hpp"
#include "support/utf8.hpp"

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
// Letters stand in the text in any case, as in the patterns; case does not count.
TEST(PatternSet, FindsWhatAPlainSearchFinds) {
    std::mt19937 random(7);
    auto random_text = [&](std::size_t length) {
        std::string text(length, 'a');
        for (char& c : text) {
            c = "aB:/"[random() % 4];
        }
        return text;
    };
    auto any_case = [&](std::string text) {
        for (char& c : text) {
            if (std::isalpha(static_cast<unsigned char>(c)) != 0 && random() % 2 == 0) {
                c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) != 0
                                          ? std::tolower(static_cast<unsigned char>(c))
                                          : std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return text;
    };
    auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
            text += any_case(random() % 3 == 0 ? pattern.substr(0, pattern.size() - 1) : pattern);
        }
        const std::string lower_text = lower(text);
        Hits wanted;
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::vector<std::size_t> lengths;
            for (const std::string& pattern : patterns) {
                if (lower_text.compare(at, pattern.size(), lower(pattern)) == 0) {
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
        // The credentials and their "@": the scheme and the host are searched on their own.
        {"sftp://svc:pw@10.1.2.3/x", {{Finding::UrlWithPassword, "svc:pw@"}}},
        {"https://host/path?a=b@c", {}},
        {"https://user@host.example/", {{Finding::Email, "user@host.example"}}},
        {"-----BEGIN RSA PRIVATE KEY-----\\nAAAA\\n-----END RSA PRIVATE KEY-----\\n",
         {{Finding::PrivateKey, "-----BEGIN RSA PRIVATE KEY-----\\nAAAA\\n-----END RSA PRIVATE KEY-----"}}},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----", {}},
        {"-----BEGIN PRIVATE KEY-----", {{Finding::PrivateKey, "-----BEGIN PRIVATE KEY-----"}}},
        // Query parameters that carry credentials, in any letter case, with 8 or more characters.
        {"https://acme.file.core.windows.net/x?sv=2021-06-08&sig=AbCdEf0123456789%3D&se=2030",
         {{Finding::UrlCredential, "AbCdEf0123456789%3D"}}},
        {"https://s3.example/x?X-Amz-Credential=AKIAEXAMPLE%2F2024&X-Amz-Signature=0123456789abcdef",
         {{Finding::UrlCredential, "AKIAEXAMPLE%2F2024"}, {Finding::UrlCredential, "0123456789abcdef"}}},
        {"https://host/x?key=short&page=12345678&monkey=12345678", {}},
        {"https://host/x?Token=abcdefgh#access_token=ignoredhere", {{Finding::UrlCredential, "abcdefgh"}}},
        {R"({"url": "https://host/?api_key=abcdefghij", "note": "and more?password=notinaurl"})",
         {{Finding::UrlCredential, "abcdefghij"}}},
        {"sig=abcdefghij without a URL", {}},
        // No address without a listed suffix or a private network's name, no git remote, no
        // Message-ID of a mail header.
        {"logo@2x.png, icon@3x.webp", {}},
        {"git@github.com:org/repo.git and ops@acme-corp.com: call", {{Finding::Email, "ops@acme-corp.com"}}},
        {"Message-ID: <20240305.1234@mail.acme-corp.com>\r\nReply-To: <desk@acme-corp.com>",
         {{Finding::Email, "desk@acme-corp.com"}}},
        {"References: <a1@mx.acme.test> <b2@mx.acme.test>", {}},
        {"it@acme.local and it@ACME.CORP", {{Finding::Email, "it@acme.local"}, {Finding::Email, "it@ACME.CORP"}}},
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
// This thread's processor time, in seconds.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time one pass of the detectors takes over `text`, and the findings of a pass.
// Passes are repeated until together they took a tenth of a second of the thread's time, so
// that a clock of coarse grain (Wine's counts in steps of many milliseconds) still measures a
// short pass; a pause of the machine costs the thread no processor time.
std::pair<double, std::size_t> detection_time(const std::string& text) {
    std::size_t findings = 0;
    int passes = 0;
    const double begin = thread_seconds();
    double spent = 0;
    do {
        findings = 0;
        sanitize::audit::detect(text, [&](Finding, std::size_t, std::size_t) { ++findings; });
        ++passes;
        spent = thread_seconds() - begin;
    } while (spent < 0.1 && passes < 10000);
    return {spent / passes, findings};
}

// Four times the text takes about four times the time; a cost that grows with the square of
// the length would take sixteen. The bound sits between, far from both, and compares the
// thread's own processor time, which neither a slow nor a busy machine changes much.
TEST(Detectors, StayLinearOnLongTexts) {
    struct Case {
        const char* what;
        std::string (*make)(std::size_t n);
        std::size_t (*findings)(std::size_t n);
    };
    const Case cases[] = {
        {"an @ every third byte",
         [](std::size_t n) {
             std::string text(n, 'a');
             for (std::size_t i = 0; i < text.size(); i += 3)
                 text[i] = '@';
             return text;
         },
         [](std::size_t) { return std::size_t{0}; }},
        {"one long local part", [](std::size_t n) { return std::string(n, 'a') + "@"; },
         [](std::size_t) { return std::size_t{0}; }},
        {"key headers without an end",
         [](std::size_t n) {
             std::string text;
             while (text.size() < n)
                 text += "-----BEGIN A PRIVATE KEY-----";
             return text;
         },
         nullptr},
        {"addresses one after another",
         [](std::size_t n) {
             std::string text;
             while (text.size() < n)
                 text += "user.name@mail.example.org ";
             return text;
         },
         [](std::size_t n) { return (n + 26) / 27; }},
        {"passwords in URLs without a host end",
         [](std::size_t n) {
             std::string text;
             while (text.size() < n)
                 text += "https://user:secret@";
             return text;
         },
         nullptr},
    };
    constexpr std::size_t N = 500'000;
    for (const Case& c : cases) {
        const auto [small_time, small_findings] = detection_time(c.make(N));
        const auto [large_time, large_findings] = detection_time(c.make(4 * N));
        if (c.findings != nullptr) {
            EXPECT_EQ(small_findings, c.findings(N)) << c.what;
            EXPECT_EQ(large_findings, c.findings(4 * N)) << c.what;
        }
        // A pass over two megabytes in less than 20 ms cannot be quadratic (that would be a
        // trillion steps); below that, caches and the clock's grain would decide the ratio.
        if (large_time < 0.02) continue;
        EXPECT_LT(large_time, 9 * small_time)
            << c.what << ": " << small_time << " s for " << N << " bytes, " << large_time << " s for four times that";
    }
}

}  // namespace

// Sets of some hundred thousand patterns, more than one block of what is kept: told twice
// over, and each long value followed by its prefix in capitals, as the transfers rule tells a
// folder id and its key. Every pattern is found and contained, in a set that searches and in
// one that is only asked about whole texts; values never added are not.
TEST(PatternSet, KeepsEveryPatternOfALargeSet) {
    std::mt19937_64 random(11);
    auto hex = [&](std::size_t length) {
        std::string text(length, '0');
        for (char& c : text) {
            c = "0123456789abcdef"[random() % 16];
        }
        return text;
    };
    std::vector<std::string> patterns;
    for (int i = 0; i < 70000; ++i) {
        patterns.push_back(hex(64));
        patterns.push_back(sanitize::utf8::ascii_upper(patterns.back().substr(0, 40)));
        patterns.push_back(hex(6 + random() % 6));
    }
    for (const bool searchable : {true, false}) {
        PatternSet set(searchable);
        for (int told = 0; told < 2; ++told) {
            for (const std::string& pattern : patterns) {
                set.add(pattern);
            }
        }
        set.seal();
        for (std::size_t i = 0; i < patterns.size(); i += 3) {
            for (std::size_t k = i; k < i + 3; ++k) {
                ASSERT_TRUE(set.contains(sanitize::utf8::ascii_upper(patterns[k]))) << k;
            }
            if (searchable && i % 300 == 0) {
                const std::string text = "[" + patterns[i] + "]";
                const Hits hits = hits_of(set, text);
                EXPECT_NE(std::find(hits.begin(), hits.end(), std::make_pair(std::size_t{1}, std::size_t{64})),
                          hits.end());
                EXPECT_NE(std::find(hits.begin(), hits.end(), std::make_pair(std::size_t{1}, std::size_t{40})),
                          hits.end());
            }
        }
        for (int i = 0; i < 1000; ++i) {
            EXPECT_FALSE(set.contains(hex(64)));
            EXPECT_FALSE(set.contains(patterns[static_cast<std::size_t>(i) * 3].substr(0, 63)));
        }
    }
}

// A value and its prefix in capitals (a folder id and the key spelt from it), told one after
// the other in either order, again later, and beside other values that begin with the same
// bytes: each is found once where it stands, neither twice nor in place of the other.
TEST(PatternSet, FindsAValueAndItsPrefixOnceEachHoweverTheyAreTold) {
    const std::string id = "3f9a0c21d4e5b6a7980f1e2d3c4b5a69788796a5b4c3d2e1f0a9b8c7d6e5f4a3";
    const std::string key = sanitize::utf8::ascii_upper(id.substr(0, 40));
    const std::string other = id.substr(0, 50) + "zzzzzzzzzz";
    const std::string eleven = id.substr(0, 11);
    const std::string medium = "abcdefghij";
    const std::string medium_prefix = "ABCDEFGHI";
    const std::vector<std::vector<std::string>> orders{
        {id, key},
        {key, id},
        {id, key, id, key},
        {id, key, other, id},
        {id, other, key},
        {id, id, key},
        {key, id, eleven, other},
        {eleven, id, key, other, key},
        {medium, medium_prefix, medium},
        {medium_prefix, medium, id, key},
    };
    const std::string text = "<" + id + "> " + other + " " + sanitize::utf8::ascii_lower(key) + " " +
                             sanitize::utf8::ascii_upper(id) + " " + medium + medium_prefix;
    const std::string lower_text = sanitize::utf8::ascii_lower(text);
    for (std::size_t o = 0; o < orders.size(); ++o) {
        PatternSet set;
        std::vector<std::string> told;
        for (const std::string& pattern : orders[o]) {
            set.add(pattern);
            told.push_back(sanitize::utf8::ascii_lower(pattern));
        }
        set.seal();
        std::sort(told.begin(), told.end());
        told.erase(std::unique(told.begin(), told.end()), told.end());
        Hits wanted;
        for (std::size_t at = 0; at < text.size(); ++at) {
            for (const std::string& pattern : told) {
                if (lower_text.compare(at, pattern.size(), pattern) == 0) {
                    wanted.emplace_back(at, pattern.size());
                }
            }
        }
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(hits_of(set, text), wanted) << "order " << o;
        for (const std::string& pattern : told) {
            EXPECT_TRUE(set.contains(pattern)) << "order " << o << ": " << pattern;
        }
    }
}

// Enough keys (over half a million) that the set keeps only their low bits beside the index
// of their top ones: every key is still told from its neighbours, and from keys that differ
// in one bit of either part.
TEST(PatternSet, KeepsEveryKeyOfAVeryLargeSet) {
    std::mt19937_64 random(13);
    auto hex = [&](std::size_t length) {
        std::string text(length, '0');
        for (char& c : text) {
            c = "0123456789abcdef"[random() % 16];
        }
        return text;
    };
    std::vector<std::string> patterns;
    for (int i = 0; i < 600000; ++i) {
        patterns.push_back(hex(i % 3 == 0 ? 9 : 24));
    }
    PatternSet set;
    for (const std::string& pattern : patterns) {
        set.add(pattern);
    }
    set.seal();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        ASSERT_TRUE(set.contains(patterns[i])) << i;
        if (i % 1000 == 0) {
            EXPECT_EQ(hits_of(set, "<" + patterns[i] + ">"), (Hits{{1, patterns[i].size()}})) << i;
            std::string changed = patterns[i];
            changed[i % changed.size()] = changed[i % changed.size()] == 'g' ? 'h' : 'g';
            EXPECT_FALSE(set.contains(changed)) << i;
            EXPECT_TRUE(hits_of(set, changed).empty()) << i;
        }
    }
    for (int i = 0; i < 100000; ++i) {
        EXPECT_FALSE(set.contains(hex(24)));
    }
}

TEST(PatternSet, MayOccurOnlyInARunOfBytesThatPatternsHold) {
    PatternSet set;
    set.add("Folder-0042");
    set.add("a1b2c3d4e5f6a7b8c9d0");
    set.seal();
    struct Case {
        std::string bytes;
        bool may;
    };
    const std::vector<Case> cases{
        {"", false},
        {"\x01\x02\x03\xff\xfe", false},
        {std::string("\x01"
                     "ab\x00"
                     "cd\x02"
                     "efgh",
                     11),
         false},  // runs of 2 and 4
        {std::string("\x01"
                     "FOLDER\x02",
                     8),
         true},             // capitals count as small letters
        {"zzzzzz", false},  // no pattern holds a "z"
        {std::string("\xff"
                     "0042-a\xff",
                     8),
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set.may_occur_in(c.bytes), c.may) << c.bytes;
    }
    PatternSet whole(false);
    whole.add("Folder-0042");
    whole.seal();
    EXPECT_TRUE(whole.may_occur_in("\x01\x02"));  // a set that cannot find() rules nothing out
}

// A replaced value inside binary bytes, in base64 or hexadecimal, is found: the bytes around
// it are no reason to skip the decoded run.
TEST(CellSearch, FindsAValueInsideBinaryBytesThatAreEncoded) {
    PatternSet originals;
    originals.add("0123456789abcdef0123456789abcdef");
    originals.seal();
    PatternSet written(false);
    written.add("fedcba9876543210fedcba9876543210");
    written.seal();
    PatternSet generated(false);
    generated.seal();
    const std::unordered_set<std::string> short_written;
    const sanitize::audit::Searched sets{originals, written, short_written, generated, {}, {}};
    std::string binary("\x00\x01\xfe\xff\x10", 5);
    binary += "0123456789ABCDEF0123456789ABCDEF";
    binary += std::string("\x80\x00\x7f", 3);
    const std::vector<unsigned char> bytes(binary.begin(), binary.end());
    struct Case {
        std::string cell;
        sanitize::encoded::Form form;
    };
    const std::vector<Case> cases{
        {"{\"blob\": \"" + sanitize::base64_encode(bytes) + "\"}", sanitize::encoded::Form::Base64},
        {"record=" + sanitize::hex_lower(bytes), sanitize::encoded::Form::Hex},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found;
        sanitize::audit::search_cell(sets, c.cell, false, false,
                                     [&](Finding kind, const sanitize::audit::Chain& chain) {
                                         if (kind == Finding::ReplacedValue) {
                                             found.push_back(chain.describe());
                                         }
                                     });
        const std::string form(sanitize::encoded::describe(c.form));
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& chain) {
            return chain.find(form) != std::string::npos;
        })) << c.cell;
    }
}

namespace {

using sanitize::audit::other_spellings;

// Other spellings of a replaced value: what each shape gives, paired with the fake's.
TEST(Spellings, EachShapeGivesItsSpellingsWithTheFakes) {
    const struct {
        const char* original = nullptr;
        const char* fake = nullptr;
        std::vector<std::pair<std::string, std::string>> expected;  // some of the spellings
        std::vector<std::string> absent = {};
    } cases[]{
        {"files.acme.test:8443", "192.168.1.7:50123", {{"files.acme.test", "192.168.1.7"}}},
        // RFC 5952's text, every group in full, and no leading zeros without "::".
        {"[2001:DB8::1]:443",
         "[2001:db8::2]:9",
         {{"2001:db8::1", "2001:db8::2"},
          {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:0db8:0000:0000:0000:0000:0000:0002"},
          {"2001:db8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:2"}}},
        // Query values by name, dates and short values left out; the host and a path of two
        // segments or more.
        {"https://acme.blob.test/share/dir?sv=2021-06-08&sig=c2lnbmF0dXJlMTIz&sp=rl",
         "https://192.168.1.9/x/y?sig=ZmFrZXNpZ25hdHVyZQ&sv=2021-06-08",
         {{"acme.blob.test", "192.168.1.9"}, {"/share/dir", "/x/y"}, {"c2lnbmF0dXJlMTIz", "ZmFrZXNpZ25hdHVyZQ"}},
         {"2021-06-08", "rl"}},
        // A value of 6 to 11 bytes, in base64 alone (with and without padding) and inside runs.
        {"Alice Smith",
         "Carol Jones",
         {{"QWxpY2UgU21pdGg=", "Q2Fyb2wgSm9uZXM="}, {"QWxpY2UgU21pdGg", "Q2Fyb2wgSm9uZXM"}}},
        {"Zo\xC3\xAB M\xC3\xBCller", "Ann Smith", {{"Zoe\xCC\x88 Mu\xCC\x88ller", "Ann Smith"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        const auto spellings = other_spellings(c.original, c.fake);
        const auto fake_of = [&](const std::string& original) -> std::optional<std::string> {
            for (const auto& spelling : spellings) {
                // The search takes no notice of ASCII letter case.
                if (sanitize::utf8::ascii_lower(spelling.original) == sanitize::utf8::ascii_lower(original)) {
                    return spelling.fake;
                }
            }
            return std::nullopt;
        };
        for (const auto& [original, fake] : c.expected) {
            EXPECT_EQ(fake_of(original), std::optional<std::string>(fake)) << original;
        }
        for (const std::string& original : c.absent) {
            EXPECT_EQ(fake_of(original), std::nullopt) << original;
        }
        for (const auto& spelling : spellings) {
            EXPECT_NE(spelling.original, c.original) << "the value itself is no other spelling";
        }
    }
    // Most values have none.
    EXPECT_TRUE(other_spellings("LEAKEDAPITOKEN0123456789ABCDEFGHIJ", "FAKETOKEN0123456789ABCDEFGHIJKLMNO").empty());
}

}  // namespace

namespace {

// The kept fakes: the first for an original, found in any ASCII letter case, across growth of
// the table and beside fakes longer than a block of fakes.
TEST(Replacements, KeepTheFirstFakeOfEveryOriginal) {
    sanitize::Replacements replacements;
    EXPECT_TRUE(replacements.empty());
    EXPECT_EQ(replacements.fake_for("anything"), std::nullopt);
    const std::string long_fake(std::size_t{3} << 20, 'k');
    for (int i = 0; i < 50000; ++i) {
        replacements.remember("Original-" + std::to_string(i), "fake-" + std::to_string(i));
        if (i == 100) {
            replacements.remember("a long one", long_fake);
            replacements.remember("an empty one", "");
        }
    }
    replacements.remember("Original-7", "a later fake");
    EXPECT_FALSE(replacements.empty());
    EXPECT_EQ(replacements.fake_for("Original-7"), std::optional<std::string>("fake-7"));
    EXPECT_EQ(replacements.fake_for("ORIGINAL-49999"), std::optional<std::string>("FAKE-49999"));
    EXPECT_EQ(replacements.fake_for("original-123"), std::optional<std::string>("fake-123"));
    EXPECT_EQ(replacements.fake_for("oRiGiNaL-5"), std::optional<std::string>("fake-5"));
    EXPECT_EQ(replacements.fake_for("a long one"), std::optional<std::string>(long_fake));
    EXPECT_EQ(replacements.fake_for("an empty one"), std::optional<std::string>(""));
    EXPECT_EQ(replacements.fake_for("Original-50000"), std::nullopt);
}

// A kept fake follows the letter case the original was found in, told from the cases the
// original held: as written where it was found as it was or in mixed case, in capitals or in
// small letters where it was found all in one case.
TEST(Replacements, KeptFakesFollowTheCaseTheyAreFoundIn) {
    sanitize::Replacements replacements;
    replacements.remember("host.example", "Fake.Host");
    replacements.remember("HOST-TWO", "Fake-Two");
    replacements.remember("MiXed-Case", "Fake-Mixed");
    replacements.remember("12345678", "Fake-Digits");
    struct Case {
        const char* found;
        const char* fake;
    };
    const Case cases[] = {
        {"host.example", "Fake.Host"}, {"HOST.EXAMPLE", "FAKE.HOST"}, {"Host.Example", "Fake.Host"},
        {"HOST-TWO", "Fake-Two"},      {"host-two", "fake-two"},      {"Host-Two", "Fake-Two"},
        {"MiXed-Case", "Fake-Mixed"},  {"mixed-case", "fake-mixed"},  {"MIXED-CASE", "FAKE-MIXED"},
        {"mIxED-cASE", "Fake-Mixed"},  {"12345678", "Fake-Digits"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replacements.fake_for(c.found), std::optional<std::string>(c.fake)) << c.found;
    }
}

// Fakes remembered by their place are read from there when asked for, the places held in
// memory or written to a file until then: the first of an original wins whether it was kept
// or placed, its letter case is followed as for a kept fake, rows of every sign fit, and a
// place out of reach is refused (its caller keeps the fake).
TEST(Replacements, FakesAtTheirPlacesAreReadWhenAskedFor) {
    using Place = sanitize::Replacements::Place;
    const testing_support::TempDir temp;
    for (const bool in_file : {false, true}) {
        sanitize::Replacements replacements;
        if (in_file) {
            replacements.keep_places_in(temp / "places");
        }
        std::vector<Place> read;
        const auto fake_at = [](const Place& place) {
            return "fake-" + std::to_string(place.spot) + ":" + std::to_string(place.row);
        };
        for (int i = 0; i < 50000; ++i) {
            ASSERT_TRUE(replacements.remember_at("Placed-" + std::to_string(i),
                                                 Place{static_cast<std::uint16_t>(i % 64), i - 25000}));
        }
        replacements.remember("kept first", "kept-fake");
        EXPECT_TRUE(replacements.remember_at("KEPT FIRST", Place{1, 1}));
        EXPECT_TRUE(replacements.remember_at("placed first", Place{2, std::int64_t{1} << 38}));
        replacements.remember("placed first", "never-read");
        replacements.remember("Placed first", "never-read either");
        EXPECT_TRUE(replacements.remember_at("Placed-7", Place{3, 3}));
        EXPECT_FALSE(replacements.remember_at("far", Place{4, std::int64_t{1} << 39}));
        EXPECT_FALSE(replacements.remember_at("far", Place{64, 0}));
        replacements.close_places();
        EXPECT_FALSE(replacements.empty());
        EXPECT_EQ(replacements.fake_for("Placed-7"), std::nullopt);  // no reader yet
        replacements.read_places_with([&](const Place& place) -> std::optional<std::string> {
            read.push_back(place);
            return place.row == -1 ? std::nullopt : std::optional<std::string>(fake_at(place));
        });
        struct Case {
            std::string found;
            std::optional<std::string> fake;
        };
        const std::vector<Case> cases{
            {"Placed-7", "fake-7:-24993"},
            {"PLACED-7", "FAKE-7:-24993"},
            {"placed-49999", "fake-15:24999"},
            {"pLACED-0", "fake-0:-25000"},
            {"Placed-50000", std::nullopt},
            {"kept first", "kept-fake"},
            {"KEPT FIRST", "KEPT-FAKE"},
            {"Placed first", "fake-2:274877906944"},
            {"PLACED FIRST", "FAKE-2:274877906944"},
            {"far", std::nullopt},
            {"Placed-24999", std::nullopt},  // its place holds nothing to read
        };
        for (const Case& c : cases) {
            EXPECT_EQ(replacements.fake_for(c.found), c.fake) << c.found << (in_file ? " (file)" : "");
        }
        EXPECT_FALSE(read.empty());
    }
}

}  // namespace
