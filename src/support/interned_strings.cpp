/*
 * Strings lie end to end in one buffer and are reached by number through their end offsets, or by
 * content through a hash table of numbers with linear probing. intern() builds and grows that
 * table, while shrink_to_fit() drops it and leaves find() to compare one by one. Views from
 * operator[] point into the buffer, so a later intern() or shrink_to_fit() may leave them
 * dangling.
 */
#include "support/interned_strings.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>

#include "support/errors.hpp"

namespace sanitize {

std::string_view InternedStrings::operator[](std::size_t number) const {
    // After "ab" and "cde" the ends are 2 and 5, so number 1 spans bytes 2 to 5. `number` must be
    // below size().
    const std::uint32_t begin = number == 0 ? 0 : m_ends[number - 1];
    return std::string_view(m_bytes).substr(begin, m_ends[number] - begin);
}

// The slot that holds `bytes`, or the free slot where it would go.
std::size_t InternedStrings::slot_of(std::string_view bytes) const {
    const std::size_t mask = m_slots.size() - 1;
    // Ends only because a free slot exists; the table must not be empty here.
    for (std::size_t i = std::hash<std::string_view>()(bytes) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = m_slots[i];
        if (slot == 0 || (*this)[slot - 1] == bytes) {
            return i;
        }
    }
}

std::optional<std::uint32_t> InternedStrings::find(std::string_view bytes) const {
    if (m_slots.empty()) {
        for (std::size_t number = 0; number < m_ends.size(); ++number) {
            if ((*this)[number] == bytes) {
                return static_cast<std::uint32_t>(number);
            }
        }
        return std::nullopt;
    }
    const std::uint32_t slot = m_slots[slot_of(bytes)];
    if (slot == 0) {
        return std::nullopt;
    }
    return slot - 1;
}

void InternedStrings::index(std::size_t slots) {
    m_slots.assign(slots, 0);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t number = 0; number < m_ends.size(); ++number) {
        std::size_t i = std::hash<std::string_view>()((*this)[number]) & mask;
        // The strings are distinct, so the first free slot will do without comparing.
        while (m_slots[i] != 0) {
            i = (i + 1) & mask;
        }
        m_slots[i] = static_cast<std::uint32_t>(number + 1);
    }
}

std::uint32_t InternedStrings::intern(std::string_view bytes) {
    // Also true for an empty table, which is then built with 64 slots. The 33rd string needs 66,
    // so the table grows to 128.
    if ((m_ends.size() + 1) * 2 > m_slots.size()) {
        if (m_ends.size() >= std::numeric_limits<std::uint32_t>::max() / 4) {
            throw ValueError("too many distinct strings to keep");
        }
        index(std::max<std::size_t>(std::bit_ceil((m_ends.size() + 1) * 2 + 1), 64));
    }
    const std::size_t i = slot_of(bytes);
    if (m_slots[i] != 0) {
        return m_slots[i] - 1;
    }
    // Subtracting avoids an overflowing sum and keeps every end within 32 bits.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - m_bytes.size()) {
        throw ValueError("too many bytes of distinct strings to keep");
    }
    const auto number = static_cast<std::uint32_t>(m_ends.size());
    m_bytes.append(bytes);
    m_ends.push_back(static_cast<std::uint32_t>(m_bytes.size()));
    m_slots[i] = number + 1;
    return number;
}

void InternedStrings::shrink_to_fit() {
    m_bytes.shrink_to_fit();
    m_ends.shrink_to_fit();
    // Assigning a new vector releases the block, which clear() would keep.
    m_slots = std::vector<std::uint32_t>();
}

}  // namespace sanitize
