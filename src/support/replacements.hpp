#pragma once
// Values that were replaced, each with the first fake written for it, so that a copy of an
// original found elsewhere can be given the same fake: one value, one fake.
//
// Millions of them may be kept, so each costs little: a slot of two hashes of the original
// (in small letters, and as it was) and where its fake lies in blocks of fakes. Originals
// themselves are never kept.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize {

class Replacements {
public:
    // Keeps the first fake of an original; later ones for the same original are ignored.
    void remember(std::string_view original, std::string_view fake);
    // The fake for an original as it was found, without regard to ASCII letter case: as written
    // where the original was found as it was, in capitals or in small letters where it was
    // found all in one case otherwise. Nothing for a value never replaced.
    std::optional<std::string> fake_for(std::string_view found) const;
    bool empty() const { return m_count == 0; }

private:
    struct Slot {
        std::uint64_t folded = 0;  // 0: a free slot
        std::uint64_t exact = 0;
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    const Slot* find(std::uint64_t folded) const;
    void grow();
    std::string_view fake_of(const Slot& slot) const;

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
    // The fakes, one after another in blocks; a fake longer than a block has one of its own.
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = 0;  // bytes used in the last block
};

}  // namespace sanitize
