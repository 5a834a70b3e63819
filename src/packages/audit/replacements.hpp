#pragma once
// The values the rules replaced, each with the first fake written for it, so that a copy of
// an original found elsewhere can be given the same fake: one customer value, one fake,
// everywhere in the database.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sanitize::audit {

class Replacements {
public:
    // Keeps the first fake of an original; later ones for the same original are ignored.
    void remember(std::string_view original, std::string_view fake);
    // The fake for an original as it was found, without regard to ASCII letter case: as written
    // where the original was found as it was, in capitals or in small letters where it was
    // found all in one case otherwise. Nothing for a value never replaced.
    std::optional<std::string> fake_for(std::string_view found) const;
    bool empty() const { return m_by_folded.empty(); }

private:
    struct Entry {
        std::string fake;
        std::size_t exact_hash = 0;
    };
    std::unordered_map<std::string, Entry> m_by_folded;
};

}  // namespace sanitize::audit
