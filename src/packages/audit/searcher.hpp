#pragma once
// Searching a text for many strings at once: a rolling window over the first bytes of every
// pattern, a bit filter to skip almost every position cheaply, and a hash of the whole
// pattern to confirm a candidate. Only hashes are kept, never the patterns themselves, so a
// set of millions of patterns costs about 16 bytes each.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sanitize::audit {

class PatternSet {
public:
    // Patterns shorter than this are not kept: the window needs their first bytes.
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
    // Calls on_hit(position, length) for every occurrence of a pattern in the text.
    template <typename OnHit>
    void find(std::string_view text, OnHit&& on_hit) const;

private:
    std::uint64_t key_of(std::string_view text) const;
    // Two bits per window in one 64-bit word of the filter (one memory access per position),
    // both taken from one product: a window that was never added passes only when both are
    // set.
    std::uint64_t filter_mask(std::uint64_t product) const {
        return (std::uint64_t{1} << ((product >> 20) & 63)) | (std::uint64_t{1} << ((product >> 26) & 63));
    }
    bool maybe(std::uint64_t window) const {
        const std::uint64_t product = window * 0x9E3779B97F4A7C15ULL;
        const std::uint64_t mask = filter_mask(product);
        return (m_filter[product >> m_filter_shift] & mask) == mask;
    }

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

    std::uint64_t m_base;
    Blocks m_pending_starts;
    Blocks m_pending_keys;
    // (first 6 bytes << 16) | length, sorted: which lengths start with a given window.
    std::vector<std::uint64_t> m_starts;
    // Hash of every whole pattern with its length, sorted.
    std::vector<std::uint64_t> m_keys;
    std::vector<std::uint64_t> m_filter;
    unsigned m_filter_shift = 63;
    bool m_searchable;
    bool m_sealed = false;
};

template <typename OnHit>
void PatternSet::find(std::string_view text, OnHit&& on_hit) const {
    if (!m_sealed || !m_searchable || m_keys.empty() || text.size() < MIN_LENGTH) {
        return;
    }
    constexpr std::uint64_t WINDOW_MASK = (std::uint64_t{1} << 48) - 1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The filter word of the window a few positions ahead is fetched early, so that the
    // memory latency of a large filter overlaps with the work on the positions before it.
    constexpr std::size_t AHEAD = 16;
    std::uint64_t window = 0;
    std::uint64_t ahead = 0;
    for (std::size_t i = 0; i < MIN_LENGTH - 1; ++i) {
        window = (window << 8) | bytes[i];
    }
    for (std::size_t i = 0; i < MIN_LENGTH - 1 + AHEAD && i < text.size(); ++i) {
        ahead = ((ahead << 8) | bytes[i]) & WINDOW_MASK;
    }
    for (std::size_t i = MIN_LENGTH - 1; i < text.size(); ++i) {
        if (i + AHEAD < text.size()) {
            ahead = ((ahead << 8) | bytes[i + AHEAD]) & WINDOW_MASK;
            __builtin_prefetch(&m_filter[(ahead * 0x9E3779B97F4A7C15ULL) >> m_filter_shift]);
        }
        window = ((window << 8) | bytes[i]) & WINDOW_MASK;
        if (!maybe(window)) {
            continue;
        }
        const std::size_t start = i + 1 - MIN_LENGTH;
        // Lengths come in ascending order for one window.
        for (auto it = std::lower_bound(m_starts.begin(), m_starts.end(), window << 16);
             it != m_starts.end() && (*it >> 16) == window; ++it) {
            const std::size_t length = static_cast<std::size_t>(*it & 0xFFFF);
            if (start + length > text.size()) {
                break;
            }
            if (std::binary_search(m_keys.begin(), m_keys.end(), key_of(text.substr(start, length)))) {
                on_hit(start, length);
            }
        }
    }
}

}  // namespace sanitize::audit
