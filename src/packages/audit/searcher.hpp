#pragma once
// Searching a text for many strings at once. Every pattern is indexed by a window of its
// first bytes (8, or all of a 6- or 7-byte pattern): at each position of the text the
// window there is hashed and tried against a bit filter, which turns away almost every
// position with one memory access; a position that passes looks up the patterns that begin
// with that window in a bucketed table, and a keyed hash of the whole pattern confirms a
// candidate. Only hashes are kept, never the patterns themselves, so a set of millions of
// patterns costs about 20 bytes each.
//
// Eight bytes, not six: hexadecimal and base32 texts share six-byte windows with millions of
// random values by chance, and then each such position costs a lookup and a hash.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace sanitize::audit {

class PatternSet {
public:
    // Patterns shorter than this are not kept.
    static constexpr std::size_t MIN_LENGTH = 6;
    // Longer patterns are kept by their first bytes only: a copy of those is a leak too.
    static constexpr std::size_t MAX_LENGTH = 0xFFFF;

    // A set that is only asked whether it contains a whole text (contains()) keeps no index
    // of first bytes and cannot find().
    explicit PatternSet(bool searchable = true);
    // Adds a pattern (ignored when shorter than MIN_LENGTH). Call seal() before searching.
    void add(std::string_view pattern);
    // Sorts and indexes what was added. Adding after it is not allowed.
    void seal();
    bool empty() const { return m_keys.empty() && m_pending_keys.empty(); }
    // Whether the whole text is one of the patterns.
    bool contains(std::string_view text) const;
    // Calls on_hit(position, length) for every occurrence of a pattern in the text, by
    // position and then by length.
    template <typename OnHit>
    void find(std::string_view text, OnHit&& on_hit) const;

private:
    // The widest window; patterns at least this long are indexed by their first WIDTH bytes.
    static constexpr std::size_t WIDTH = 8;

    // What add() collects before seal(): fixed-size blocks, so that growing never copies the
    // whole collection and never holds twice its size.
    class Blocks {
    public:
        void push_back(std::uint64_t value);
        bool empty() const { return m_count == 0; }
        // Moves everything into one vector of exactly the right size, freeing block by block.
        std::vector<std::uint64_t> take();

    private:
        static constexpr std::size_t BLOCK = 1 << 16;
        std::vector<std::unique_ptr<std::uint64_t[]>> m_blocks;
        std::size_t m_count = 0;
    };

    // The patterns whose window is `width` bytes wide: 6, 7 or WIDTH.
    struct Tier {
        std::size_t width = WIDTH;
        std::uint64_t mask = ~std::uint64_t{0};
        Blocks pending;
        // (hash of the window with its low 16 bits cleared) | length, sorted.
        std::vector<std::uint64_t> entries;
        // Where each bucket of entries begins (by the hash's top bits), and one past the end.
        std::vector<std::uint32_t> buckets;
        unsigned bucket_shift = 63;
        // Three bits per window, in one 64-bit word.
        std::vector<std::uint64_t> filter;
        unsigned filter_shift = 63;
    };

    // The first 8 bytes at `at`, or fewer, zero-filled, near the end of the text.
    static std::uint64_t load_window(const unsigned char* bytes, std::size_t at, std::size_t size) {
        std::uint64_t window = 0;
        if (at + WIDTH <= size) {
            std::memcpy(&window, bytes + at, WIDTH);
        } else {
            std::memcpy(&window, bytes + at, size - at);
        }
        return window;
    }
    std::uint64_t hash_window(std::uint64_t window) const {
        std::uint64_t h = window * m_multiplier;
        h ^= h >> 32;
        return h * 0xD6E8FEB86659FD93ULL;
    }
    static std::uint64_t filter_mask(std::uint64_t h) {
        return (std::uint64_t{1} << ((h >> 16) & 63)) | (std::uint64_t{1} << ((h >> 22) & 63)) |
               (std::uint64_t{1} << ((h >> 28) & 63));
    }
    static bool maybe(const Tier& tier, std::uint64_t h) {
        const std::uint64_t mask = filter_mask(h);
        return (tier.filter[h >> tier.filter_shift] & mask) == mask;
    }
    std::uint64_t key_of(std::string_view text) const;
    bool has_key(std::uint64_t key) const {
        const std::size_t bucket = static_cast<std::size_t>(key >> m_key_shift);
        const std::uint64_t* first = m_keys.data() + m_key_buckets[bucket];
        const std::uint64_t* last = m_keys.data() + m_key_buckets[bucket + 1];
        for (; first != last && *first <= key; ++first) {
            if (*first == key) {
                return true;
            }
        }
        return false;
    }
    // Calls on_hit for every pattern of the tier that begins with the window hashed to `h`
    // and stands whole at `start`.
    template <typename OnHit>
    void try_candidates(const Tier& tier, std::uint64_t h, std::string_view text, std::size_t start,
                        OnHit& on_hit) const;

    std::array<unsigned char, 16> m_key{};
    std::uint64_t m_multiplier;
    // Tiers by window width: 6, 7, WIDTH.
    std::array<Tier, 3> m_tiers;
    // One bit for each value of the first two bytes of the patterns shorter than WIDTH.
    std::vector<std::uint64_t> m_short_starts;
    Blocks m_pending_keys;
    // Keyed hash of every whole pattern, sorted, and where each bucket of them begins (by the
    // top bits), with one past the end: a lookup reads one or two cache lines.
    std::vector<std::uint64_t> m_keys;
    std::vector<std::uint32_t> m_key_buckets;
    unsigned m_key_shift = 63;
    bool m_searchable;
    bool m_sealed = false;
};

template <typename OnHit>
void PatternSet::try_candidates(const Tier& tier, std::uint64_t h, std::string_view text, std::size_t start,
                                OnHit& on_hit) const {
    const std::uint64_t tag = h & ~std::uint64_t{0xFFFF};
    const std::size_t bucket = static_cast<std::size_t>(h >> tier.bucket_shift);
    for (std::size_t k = tier.buckets[bucket]; k < tier.buckets[bucket + 1]; ++k) {
        const std::uint64_t entry = tier.entries[k];
        if ((entry & ~std::uint64_t{0xFFFF}) != tag) {
            if (entry > tag) {
                return;
            }
            continue;
        }
        // Lengths come in ascending order for one window.
        const std::size_t length = static_cast<std::size_t>(entry & 0xFFFF);
        if (start + length > text.size()) {
            return;
        }
        if (has_key(key_of(text.substr(start, length)))) {
            on_hit(start, length);
        }
    }
}

template <typename OnHit>
void PatternSet::find(std::string_view text, OnHit&& on_hit) const {
    if (!m_sealed || !m_searchable || m_keys.empty() || text.size() < MIN_LENGTH) {
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const Tier& wide = m_tiers[2];
    const bool any_wide = !wide.entries.empty();
    const bool any_short = !m_short_starts.empty();
    // The positions are independent of each other, so the processor overlaps the filter
    // reads of many of them without help.
    for (std::size_t start = 0; start + MIN_LENGTH <= size; ++start) {
        const std::uint64_t window = load_window(bytes, start, size);
        // Few patterns are shorter than WIDTH: the bitmap of their first two bytes, which
        // stays in the fastest cache, turns away nearly every position before any hashing.
        if (any_short && (m_short_starts[(window & 0xFFFF) >> 6] >> (window & 63) & 1) != 0) {
            for (std::size_t t = 0; t < 2; ++t) {
                const Tier& tier = m_tiers[t];
                if (tier.entries.empty() || start + tier.width > size) {
                    continue;
                }
                const std::uint64_t h = hash_window(window & tier.mask);
                if (maybe(tier, h)) {
                    try_candidates(tier, h, text, start, on_hit);
                }
            }
        }
        if (any_wide && start + WIDTH <= size) {
            const std::uint64_t h = hash_window(window);
            if (maybe(wide, h)) {
                try_candidates(wide, h, text, start, on_hit);
            }
        }
    }
}

}  // namespace sanitize::audit
