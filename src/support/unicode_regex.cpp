#include "support/unicode_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>

#include "support/errors.hpp"
#include "support/per_thread.hpp"

namespace sanitize {
namespace {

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

// The match data a match writes into, one for each thread: only the whole match is read, so
// one pair of offsets is enough (a match that would need more still answers 0, a match).
pcre2_match_data* thread_match_data() {
    struct MatchData {
        std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(1, nullptr)};
    };
    static PerThread<MatchData>& per_thread = *new PerThread<MatchData>();
    pcre2_match_data* data = per_thread.get().data.get();
    if (data == nullptr) {
        throw ValueError("out of memory preparing a pattern");
    }
    return data;
}

}  // namespace

struct UnicodeRegex::Compiled {
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    // Mode::WholeText only; a search keeps the engine's default limits.
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> match_context;
};

UnicodeRegex::UnicodeRegex(std::string_view pattern, Mode mode) : m_compiled(std::make_unique<Compiled>()) {
    std::unique_ptr<pcre2_compile_context, CompileContextDeleter> compile_context(
        pcre2_compile_context_create(nullptr));
    if (!compile_context) {
        throw ValueError("out of memory compiling a pattern");
    }
    // "$" may match before a final line feed; only "\n" counts as one, whatever default the
    // library was built with.
    pcre2_set_newline(compile_context.get(), PCRE2_NEWLINE_LF);

    const std::string expanded = expand_word_class(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Compile-time ANCHORED keeps the JIT usable (a match-time ANCHORED disables it).
    const std::uint32_t options =
        PCRE2_UTF | PCRE2_ANCHORED | (mode == Mode::Search ? PCRE2_MATCH_INVALID_UTF : std::uint32_t{0});
    m_compiled->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expanded.data()), expanded.size(), options,
                                         &error, &offset, compile_context.get()));
    if (!m_compiled->code) {
        throw ValueError("a pattern does not compile: " + pcre2_message(error));
    }
    // Without a JIT (not built in, or no executable memory) pcre2_match interprets.
    (void)pcre2_jit_compile(m_compiled->code.get(), PCRE2_JIT_COMPLETE);
    if (mode == Mode::Search) {
        return;
    }

    m_compiled->match_context.reset(pcre2_match_context_create(nullptr));
    if (!m_compiled->match_context) {
        throw ValueError("out of memory preparing a pattern");
    }
    // A pattern that cannot backtrack takes steps in proportion to its text; with the limits
    // at their maximum no text shorter than several GiB can reach them.
    pcre2_set_match_limit(m_compiled->match_context.get(), UINT32_MAX);
    pcre2_set_depth_limit(m_compiled->match_context.get(), UINT32_MAX);
}

UnicodeRegex::~UnicodeRegex() = default;

bool UnicodeRegex::matches(std::string_view text) const {
    pcre2_match_data* data = thread_match_data();
    pcre2_code* code = m_compiled->code.get();
    pcre2_match_context* context = m_compiled->match_context.get();
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(code, subject, text.size(), 0, 0, data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code, subject, text.size(), 0, PCRE2_NO_JIT, data, context);
    }
    if (rc >= 0) {
        return true;
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
        return false;
    }
    // Not a text of characters, so certainly not a match.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
        return false;
    }
    throw ValueError("a pattern could not be applied: " + pcre2_message(rc));
}

std::size_t UnicodeRegex::match_at(std::string_view text, std::size_t start, std::size_t limit) const {
    pcre2_match_data* data = thread_match_data();
    text = text.substr(0, limit);
    const int rc = pcre2_match(m_compiled->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                               data, m_compiled->match_context.get());
    if (rc < 0) {
        return 0;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    return ovector[1] - ovector[0];
}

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

}  // namespace sanitize
