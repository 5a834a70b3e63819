#pragma once
// A set of byte strings that keeps each distinct string once, numbered in the order of first
// insertion, all in one buffer: a few bytes beside the string itself, where a container of
// std::string pays a heap block and a header per string. For maps of a million short keys.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize {

class InternedStrings {
public:
    // The number of `bytes`: the one it got when first added, or the next one now.
    std::uint32_t intern(std::string_view bytes);
    // After shrink_to_fit() and before the next intern(), a search through every string.
    std::optional<std::uint32_t> find(std::string_view bytes) const;
    std::string_view operator[](std::size_t number) const;
    std::size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }
    // Gives back the spare room of the buffers and the index by which strings are found, once
    // no more strings are expected for a while: the next intern() indexes them again.
    void shrink_to_fit();

private:
    std::size_t slot_of(std::string_view bytes) const;
    // Indexes every string in `slots` slots (a power of two, more than twice the strings).
    void index(std::size_t slots);

    std::string m_bytes;
    // End of each string in m_bytes: 32 bits, as a million keys are kept for a whole run.
    std::vector<std::uint32_t> m_ends;
    // Open addressing over the numbers (number + 1; 0 is free), at most half full; empty
    // while the strings are not indexed.
    std::vector<std::uint32_t> m_slots;
};

}  // namespace sanitize
