#pragma once
// A regular expression anchored at a given character, where "\w" is the Unicode word class (a
// letter, a character with a numeric value, or "_") whatever the engine's own notion. The one
// owner of the engine's handles: every pattern of the tool is compiled here.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sanitize {

class UnicodeRegex {
public:
    // How the pattern is applied to text.
    enum class Mode {
        // A whole text, which must be valid UTF-8 (other text never matches), decided whatever
        // its length: ValueError when the matcher cannot decide, since "no match" would then
        // be a guess.
        WholeText,
        // Any place in a text that may hold bytes of no character elsewhere (a cell's text),
        // within the engine's own step limits: what the matcher cannot decide is no match.
        Search,
    };

    // Compiles `pattern` anchored at the first character, "$" also matching before one final
    // line feed ("\n" only). ValueError when it does not compile.
    explicit UnicodeRegex(std::string_view pattern, Mode mode = Mode::WholeText);
    ~UnicodeRegex();
    UnicodeRegex(const UnicodeRegex&) = delete;
    UnicodeRegex& operator=(const UnicodeRegex&) = delete;

    // Whether the pattern matches at the start of `text` (Mode::WholeText). Safe to call from
    // several threads.
    bool matches(std::string_view text) const;

    // The length of the match that starts exactly at `start` and ends before `limit`, or 0
    // (Mode::Search). Only that part of the text is handed over: the engine checks what it is
    // given, so a long text with many candidates would otherwise cost its whole length per
    // candidate. Safe to call from several threads.
    std::size_t match_at(std::string_view text, std::size_t start, std::size_t limit) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> m_compiled;
};

// `pattern` with every "\w" written out as the Unicode word class "\p{L}\p{N}_" (inside a
// character class the brackets are not repeated).
std::string expand_word_class(std::string_view pattern);

}  // namespace sanitize
