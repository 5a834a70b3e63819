#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "constants.hpp"
#include "packages/data_generators/fake_email.hpp"
#include "packages/database/email_address.hpp"
#include "support/errors.hpp"
#include "support/unicode_regex.hpp"

namespace sanitize {
namespace {

struct Case {
    std::string text;
    bool matches;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter with it. The
// text is written raw, so a case with a line break spreads over two lines.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << '"' << c.text << "\" -> " << (c.matches ? "match" : "no match");
}

class EmailPatternCases : public testing::TestWithParam<Case> {};

TEST_P(EmailPatternCases, MatchesAsAnAddressOrNot) {
    EXPECT_EQ(matches_email(GetParam().text), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Ascii, EmailPatternCases,
    testing::Values(Case{"user@example.com", true}, Case{"A@B.COM", true}, Case{"first.last@sub.example.co", true},
                    Case{"a@b.cc", true}, Case{"a@b.com", true}, Case{"a@b.info", true}, Case{"a@b.c.de", true},
                    Case{"a@b.c", false}, Case{"a@b.abcde", false}, Case{"a@b.museum", false}, Case{"a@b.com\n", true},
                    Case{"a@b.co\n", true}, Case{"a@b.c\n", false}, Case{"a@b.com\n\n", false}, Case{"a@b.com ", false},
                    Case{" a@b.com", false}, Case{"a@b.com\r\n", false}, Case{"a@b.com\r", false},
                    Case{"a\n@b.com", false}, Case{"\na@b.com", false}, Case{"<a@b.com>", false},
                    Case{"John <a@b.com>", false}, Case{"John a@b.com", false}, Case{"a@b..com", false},
                    Case{"a@.com", false}, Case{"a@com", false}, Case{"@b.com", false}, Case{"a@", false},
                    Case{"", false}, Case{"a@b.com.", false}, Case{"a@@b.com", false}, Case{"a+b@c.com", false},
                    Case{"-._@b.com", true}, Case{"...@b.com", true}, Case{"a@-.com", true}, Case{"a@_.com", true},
                    Case{"a@b.-_", true}, Case{"a@b.c_d.e-f.gh", true}, Case{std::string("a@b.com\0", 8), false},
                    Case{std::string("a\0@b.com", 8), false}));

INSTANTIATE_TEST_SUITE_P(NonAscii, EmailPatternCases,
                         testing::Values(Case{"josé@exämple.com", true}, Case{"иван@пример.рф", true},
                                         Case{"用户@例子.中国", true}, Case{"a@b.中国", true},
                                         Case{"\u0663@b.com", true},      // ARABIC-INDIC DIGIT THREE (Nd)
                                         Case{"a@b.\u0663\u0663", true},  // as a top-level part
                                         Case{"a\u00b2@b.com", true},     // SUPERSCRIPT TWO (No)
                                         Case{"\u216b@b.com", true},      // ROMAN NUMERAL TWELVE (Nl)
                                         Case{"\u01c5@b.com", true},      // Dž titlecase (Lt)
                                         Case{"\u02b0@b.com", true},      // modifier letter (Lm)
                                         Case{"e\u0301@b.com", false},    // COMBINING ACUTE ACCENT (Mn)
                                         Case{"a@b\u0301.com", false}, Case{"a@b.co\u0301", false},
                                         Case{"a\u200db@c.com", false},   // ZERO WIDTH JOINER (Cf)
                                         Case{"a\u203fb@c.com", false},   // UNDERTIE, connector punctuation (Pc)
                                         Case{"a@b.\u00a0com", false},    // NO-BREAK SPACE
                                         Case{"a@b.com\u2028", false},    // LINE SEPARATOR is not "\n"
                                         Case{"a@b.com\u0085", false}));  // NEXT LINE neither

TEST(EmailPattern, InvalidUtf8NeverMatches) {
    // In these literals a hex escape runs on as long as hex digits follow, so the character after
    // one must not be a hex digit; "@" ends it.
    const std::string texts[] = {
        "a\xff@b.com",           // not a UTF-8 byte
        "a@b.com\xc3",           // truncated sequence
        "\xc0\xaf@b.com",        // overlong "/"
        "\xed\xa0\x80@b.com",    // surrogate
        "a@b.\xf4\x90\x80\x80",  // beyond U+10FFFF
    };
    for (const auto& text : texts) {
        EXPECT_FALSE(matches_email(text)) << text;
    }
}

// The search mode, which the audit's detectors use: a match anchored at a given place of a
// cell's text, which may hold bytes of no character elsewhere, and ends before a limit.
TEST(UnicodeRegex, SearchesAtAPlaceOfATextWithBytesOfNoCharacterElsewhere) {
    const UnicodeRegex pattern(R"(\w++@\w++\.com)", UnicodeRegex::Mode::Search);
    const UnicodeRegex whole_text(R"(\w++@\w++\.com)");
    const std::string text = "\xff\xfe josé@b.com \xc3";
    const std::size_t at = text.find("jos");
    EXPECT_EQ(pattern.match_at(text, at, text.size()), std::string_view("josé@b.com").size());
    // Anchored where it is asked to start, and cut where the limit says.
    EXPECT_EQ(pattern.match_at(text, 0, text.size()), 0U);
    EXPECT_EQ(pattern.match_at(text, at, text.find(".com")), 0U);
    // The same text as a whole never matches in the other mode.
    EXPECT_FALSE(whole_text.matches(text));
    EXPECT_TRUE(whole_text.matches("josé@b.com"));
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Long cells must be decided, not given up on: a matcher that backtracks per label runs out of
// steps or stack here and would raise ValueError.
TEST(EmailPattern, LongHostileTextsAreDecided) {
    // No dot follows the "@", so a million characters have to be read before the answer is no.
    EXPECT_FALSE(matches_email("a@" + std::string(1000000, 'a')));
    EXPECT_FALSE(matches_email("a@" + repeat("a.", 100000) + "!"));
    EXPECT_FALSE(matches_email(repeat("a.", 100000) + "!"));
    // The last label is a single character, one short of the minimum; the next text differs only
    // in ending with "com".
    EXPECT_FALSE(matches_email("a@" + repeat("a.", 100000) + "a"));
    EXPECT_TRUE(matches_email("a@" + repeat("a.", 100000) + "com"));
    EXPECT_TRUE(matches_email(repeat("a.", 1000000) + "@b.com\n"));
    EXPECT_FALSE(matches_email(repeat("a@", 1000000)));
    // More labels than the library's default step limit (10^7) allows.
    EXPECT_TRUE(matches_email("a@" + repeat("a.", 11000000) + "org"));
}

// The matcher against the plain pattern, compiled here from the constant with "\w" spelled out
// and nothing else changed: on short texts the plain one is safe to run and is the reference.
class ReferencePattern {
public:
    ReferencePattern() {
        std::string pattern(constants::RegexPatters::EMAIL);
        // The replacement holds no "\w" itself, so searching on from the same position ends. It
        // has no brackets of its own and therefore only fits a "\w" that stands inside a character
        // class.
        for (std::size_t at = pattern.find("\\w"); at != std::string::npos; at = pattern.find("\\w", at)) {
            pattern.replace(at, 2, "\\p{L}\\p{N}_");
        }
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error,
                                   &offset, nullptr));
        if (!m_code) {
            throw std::runtime_error("reference pattern does not compile");
        }
        // Sized from the compiled pattern, so it has to follow the null check above.
        m_data.reset(pcre2_match_data_create_from_pattern(m_code.get(), nullptr));
    }
    // Each call overwrites the shared match data although the method is const, so one object must
    // not be used from two threads at once. PCRE2_ANCHORED ties only the start; the end is left to
    // the pattern.
    bool matches(const std::string& text) const {
        const int rc = pcre2_match(m_code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                   PCRE2_ANCHORED, m_data.get(), nullptr);
        // Invalid UTF-8 or an exhausted match limit also gives a negative code. Throwing keeps
        // such a failure from passing as "no match".
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            throw std::runtime_error("reference pattern failed");
        }
        return rc >= 0;
    }

private:
    struct CodeFree {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    struct DataFree {
        void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
    };
    std::unique_ptr<pcre2_code, CodeFree> m_code;
    std::unique_ptr<pcre2_match_data, DataFree> m_data;
};

TEST(EmailPattern, AgreesWithThePlainPatternOnGeneratedTexts) {
    const ReferencePattern reference;
    // Word-like pieces mostly, and now and then one that straddles a class boundary of the
    // pattern, so that both answers come up often.
    const std::vector<std::string> word_pieces = {"a", "Z", "\u00e9", "\u0663", "\u00b2", "_", "-", "co", "info"};
    // "museum" is all letters but too long for a last label.
    const std::vector<std::string> other_pieces = {".", "@", "\n", " ", "\u0301", "\u200d", "+", "\u203f", "museum"};
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may give other values with another one.
    std::mt19937 generator(424242);
    std::uniform_int_distribution<std::size_t> word(0, word_pieces.size() - 1);
    std::uniform_int_distribution<std::size_t> other(0, other_pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 3);
    std::uniform_int_distribution<int> one_in_ten(0, 9);
    std::size_t matched = 0;
    std::size_t rejected = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string text;
        // Appends zero to three pieces plus extra, each drawn from other_pieces one time in ten.
        const auto some = [&](int extra) {
            const int n = count(generator) + extra;
            for (int i = 0; i < n; ++i) {
                text += one_in_ten(generator) == 0 ? other_pieces[other(generator)] : word_pieces[word(generator)];
            }
        };
        some(0);
        if (one_in_ten(generator) != 0) {
            text += "@";
        }
        // The count is drawn once, before the loop. At zero, a dot can only come from
        // other_pieces.
        for (int labels = count(generator); labels > 0; --labels) {
            some(0);
            text += ".";
        }
        // At least one piece, so the text never ends right after the last dot. Two pieces such as
        // "info" and "info" already exceed four characters and give a rejection.
        some(1);
        if (one_in_ten(generator) == 0) {
            text += "\n";
        }
        const bool expected = reference.matches(text);
        ASSERT_EQ(matches_email(text), expected) << '"' << text << '"';
        (expected ? matched : rejected) += 1;
    }
    // Without these floors, a generator that drifted to one kind of answer would still pass.
    EXPECT_GT(matched, 1000U);
    EXPECT_GT(rejected, 1000U);
}

TEST(FakeDataSource, SafeAddressesAreWellFormedAndUnderReservedDomains) {
    FakeDataSource source;
    const std::set<std::string> reserved = {"example.com", "example.net", "example.org"};
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string address = source.safe_email();
        EXPECT_TRUE(matches_email(address)) << address;
        const auto at = address.find('@');
        // Stops here because npos + 1 wraps to 0, and the whole address would be looked up as a
        // domain.
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(reserved.count(address.substr(at + 1)), 1U) << address;
        seen.insert(address);
    }
    // Leaves room for up to nine repeats among the 200 draws.
    EXPECT_GT(seen.size(), 190U);  // fresh draws, not one fixed address
}

}  // namespace
}  // namespace sanitize
