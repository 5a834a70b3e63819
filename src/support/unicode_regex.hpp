#pragma once
// A regular expression that must match a whole text from its first character, where "\w" is
// the Unicode word class (a letter, a character with a numeric value, or "_") whatever the
// engine's own notion.
#include <memory>
#include <string>
#include <string_view>

namespace sanitize {

class UnicodeRegex {
public:
    // Compiles `pattern` anchored at the first character, "$" also matching before one final
    // line feed ("\n" only). ValueError when it does not compile.
    explicit UnicodeRegex(std::string_view pattern);
    ~UnicodeRegex();
    UnicodeRegex(const UnicodeRegex&) = delete;
    UnicodeRegex& operator=(const UnicodeRegex&) = delete;

    // Whether the pattern matches at the start of `text`. Text that is not valid UTF-8 never
    // matches. Raises ValueError when the matcher cannot decide (resource limits), since
    // "no match" would then be a guess. Safe to call from several threads.
    bool matches(std::string_view text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> m_compiled;
};

// `pattern` with every "\w" written out as the Unicode word class "\p{L}\p{N}_" (inside a
// character class the brackets are not repeated).
std::string expand_word_class(std::string_view pattern);

}  // namespace sanitize
