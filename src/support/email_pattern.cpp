#include "support/email_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>

#include "constants.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

using constants::RegexPatters;

// The pattern as matched. It accepts exactly the texts RegexPatters::EMAIL accepts, but cannot
// backtrack, so long hostile cells cost linear time and constant backtracking memory (the
// capturing original needs a backtracking frame per domain label and overflows the JIT stack
// from about 10^5 labels on). Why each change keeps the meaning:
//  - the local part class excludes "@", so giving characters back can never let "@" match;
//  - a label's class excludes ".", so a label can only end where the "." is;
//  - fewer labels would leave the top-level part followed by ".", where "$" cannot match,
//    so the greedy count of labels is the only one that can succeed;
//  - the top-level part's class excludes "\n", so a shorter one is followed by a class
//    character, where "$" cannot match either;
//  - the group does not capture: nothing reads the captures.
// This reasoning holds for this exact pattern only: a changed pattern must be re-derived.
static_assert(RegexPatters::EMAIL == R"(^[\w\-\.]+@([\w\-]+\.)+[\w\-]{2,4}$)",
              "the e-mail pattern changed: re-derive NON_BACKTRACKING_EMAIL");
constexpr std::string_view NON_BACKTRACKING_EMAIL = R"(^[\w\-\.]++@(?:[\w\-]++\.)++[\w\-]{2,4}+$)";

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct CompileContextDeleter {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) {
        return "PCRE2 error " + std::to_string(code);
    }
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

class EmailMatcher {
public:
    EmailMatcher() {
        std::unique_ptr<pcre2_compile_context, CompileContextDeleter> compile_context(
            pcre2_compile_context_create(nullptr));
        if (!compile_context) {
            throw ValueError("out of memory compiling the e-mail pattern");
        }
        // "$" may match before a final line feed; only "\n" counts as one, whatever
        // default the library was built with.
        pcre2_set_newline(compile_context.get(), PCRE2_NEWLINE_LF);

        const std::string pattern = expand_word_class(NON_BACKTRACKING_EMAIL);
        int error = 0;
        PCRE2_SIZE offset = 0;
        // Compile-time ANCHORED keeps the JIT usable (a match-time ANCHORED disables it).
        m_code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_ANCHORED, &error, &offset, compile_context.get()));
        if (!m_code) {
            throw ValueError("e-mail pattern does not compile: " + pcre2_message(error));
        }
        // Without a JIT (not built in, or no executable memory) pcre2_match interprets.
        (void)pcre2_jit_compile(m_code.get(), PCRE2_JIT_COMPLETE);

        m_match_data.reset(pcre2_match_data_create_from_pattern(m_code.get(), nullptr));
        m_match_context.reset(pcre2_match_context_create(nullptr));
        if (!m_match_data || !m_match_context) {
            throw ValueError("out of memory preparing the e-mail pattern");
        }
        // The pattern cannot backtrack, so its step count grows with the number of domain
        // labels (about one per two bytes); with the limits at their maximum no text shorter
        // than 8 GiB can reach them.
        pcre2_set_match_limit(m_match_context.get(), UINT32_MAX);
        pcre2_set_depth_limit(m_match_context.get(), UINT32_MAX);
    }

    bool matches(std::string_view text) {
        const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        int rc = pcre2_match(m_code.get(), subject, text.size(), 0, 0, m_match_data.get(), m_match_context.get());
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            rc = pcre2_match(m_code.get(), subject, text.size(), 0, PCRE2_NO_JIT, m_match_data.get(),
                             m_match_context.get());
        }
        if (rc >= 0) {
            return true;
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            return false;
        }
        // Not a text of characters, so certainly not an address.
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
            return false;
        }
        throw ValueError("e-mail pattern could not be applied: " + pcre2_message(rc));
    }

private:
    std::unique_ptr<pcre2_code, CodeDeleter> m_code;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> m_match_data;
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> m_match_context;
};

}  // namespace

std::string expand_word_class(std::string_view pattern) {
    constexpr std::string_view WORD_CLASS = "\\p{L}\\p{N}_";
    std::string out;
    out.reserve(pattern.size() * 2);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            ++i;
            if (next == 'w') {
                if (in_class) {
                    out += WORD_CLASS;
                } else {
                    out += '[';
                    out += WORD_CLASS;
                    out += ']';
                }
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        out += c;
        if (c == '[' && !in_class) {
            in_class = true;
            // A "^" and then a "]" right after the bracket belong to the class.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
                out += pattern[++i];
            }
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
                out += pattern[++i];
            }
        } else if (c == ']' && in_class) {
            in_class = false;
        }
    }
    return out;
}

bool matches_email(std::string_view text) {
    // Compiled on first use; the tool runs in one thread.
    static EmailMatcher matcher;
    return matcher.matches(text);
}

}  // namespace sanitize
