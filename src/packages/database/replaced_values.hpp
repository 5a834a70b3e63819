#pragma once
// What a sanitizing rule tells about its work: each original value it replaced, with the
// value it wrote in its place. Whoever checks the copy afterwards (the leak audit) receives it;
// the rule knows nothing of what is kept or how it is searched.
#include <optional>
#include <string>
#include <string_view>

namespace sanitize {

class ReplacedValues {
public:
    virtual ~ReplacedValues() = default;
    virtual void note_replaced(std::string_view original, std::string_view replacement) = 0;
    // Another spelling of a value the rule replaced, which the copy does not hold as the rule
    // wrote it (the key transfers_info.json gives a folder id), with the fake in that spelling.
    virtual void note_other_spelling(std::string_view original, std::string_view fake) = 0;
    // The first fake told for `original`, where it is kept: a rule that meets the value again
    // writes the same.
    virtual std::optional<std::string> fake_for(std::string_view /*original*/) const { return std::nullopt; }

    // Keeps nothing: for a run whose copies nobody checks.
    static ReplacedValues& none();
};

}  // namespace sanitize
