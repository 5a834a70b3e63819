#pragma once
// What a sanitizing rule tells about its work: each original value it replaced, with the
// value it wrote in its place. Whoever checks the copy afterwards (the leak audit) receives it;
// the rule knows nothing of what is kept or how it is searched.
#include <cstdint>
#include <memory>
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
    // Where a rule wrote a fake in a cell of the copy, all of the cell. `spelling`, when
    // given, spells a value from the cell's text as the copy does not hold it (a key made from
    // it), for the original and for the fake alike.
    struct CellPlace {
        std::string_view table;
        std::string_view column;
        std::int64_t row = 0;
        std::string (*spelling)(std::string_view cell) = nullptr;
    };
    // The same as note_replaced() and note_other_spelling(), for a fake that the copy holds at
    // `place` until it is sealed: whoever keeps fakes may read it back from there instead.
    virtual void note_replaced_at(const CellPlace& /*place*/, std::string_view original, std::string_view replacement) {
        note_replaced(original, replacement);
    }
    virtual void note_other_spelling_at(const CellPlace& /*place*/, std::string_view original, std::string_view fake) {
        note_other_spelling(original, fake);
    }
    // Fakes that a rule keeps for the rest of the run, each under the number it gave it: whoever
    // keeps fakes may keep the number of one instead of the fake, for millions of them.
    class NumberedFakes {
    public:
        virtual ~NumberedFakes() = default;
        // The fake numbered so; nothing for a number never given. Asked from any thread, only
        // once the rules are done.
        virtual std::optional<std::string> fake(std::uint64_t number) const = 0;
    };
    // The same as note_replaced(), for a fake that `fakes` holds under `number`.
    virtual void note_replaced_numbered(const std::shared_ptr<const NumberedFakes>& /*fakes*/, std::uint64_t /*number*/,
                                        std::string_view original, std::string_view replacement) {
        note_replaced(original, replacement);
    }
    // The first fake told for `original`, where it is kept: a rule that meets the value again
    // writes the same.
    virtual std::optional<std::string> fake_for(std::string_view /*original*/) const { return std::nullopt; }

    // Keeps nothing: for a run whose copies nobody checks.
    static ReplacedValues& none();
};

}  // namespace sanitize
