#pragma once
// Searching a text for many strings at once. Every pattern is indexed by a window of its
// first bytes (8, or all of a 6- or 7-byte pattern) in a bucketed table, and a keyed hash of
// the whole pattern confirms a candidate. Only hashes are kept, never the patterns
// themselves, so a set of millions of patterns costs about 30 bytes each.
//
// Long patterns (most replaced values: ids, secrets, keys) are searched at every STRIDE-th
// position only: a bit filter holds the windows at their first STRIDE offsets, so that one of
// the positions looked at falls inside any copy, and a position that passes tries the
// STRIDE starts it may belong to. Shorter patterns are looked for at every position, behind
// a bitmap of their first two bytes that turns away nearly every position at once.
//
// Eight bytes, not six: hexadecimal and base32 texts share six-byte windows with millions of
// random values by chance, and then each such position costs a lookup and a hash.
//
// Letter case does not count: patterns, windows and whole texts are taken with the ASCII
// letters in lower case, so an address found in capitals is found all the same.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
    bool empty() const { return m_key_count == 0 && m_pending_keys.empty(); }
    // The length of the longest pattern (at most MAX_LENGTH).
    std::size_t longest() const { return m_longest; }
    // Whether the whole text is one of the patterns.
    bool contains(std::string_view text) const { return contains(text, false); }
    // The same, for a text that most likely is one: without the look at the bit filter, which
    // would pass it all the same.
    bool contains_likely(std::string_view text) const { return contains(text, true); }
    // Whether some pattern may occur in the bytes: false when no MIN_LENGTH of them in a row
    // are all bytes that patterns hold (letters in lower case), as in most binary data.
    // Always true of a set that cannot find().
    bool may_occur_in(std::string_view bytes) const {
        if (!m_searchable) {
            return true;
        }
        std::size_t run = 0;
        for (const char c : bytes) {
            const unsigned char b = LOWER[static_cast<unsigned char>(c)];
            run = (m_pattern_bytes[b >> 6] >> (b & 63) & 1) != 0 ? run + 1 : 0;
            if (run == MIN_LENGTH) {
                return true;
            }
        }
        return false;
    }
    // Calls on_hit(position, length) once for every occurrence of a pattern in the text, in
    // no particular order.
    template <typename OnHit>
    void find(std::string_view text, OnHit&& on_hit) const;

private:
    // The widest window; patterns at least this long are indexed by their first WIDTH bytes.
    static constexpr std::size_t WIDTH = 8;
    // Long patterns are looked for at every STRIDE-th position.
    static constexpr std::size_t STRIDE = 4;
    // Patterns at least this long have a window at each of their first STRIDE offsets.
    static constexpr std::size_t LONG_LENGTH = WIDTH + STRIDE - 1;

    // What add() collects, in fixed-size blocks, so that growing never copies the whole
    // collection and never holds twice its size; seal() sorts it where it lies, so that the
    // sorted values need no second home beside it either.
    template <typename Value>
    class Blocks {
    public:
        Blocks() = default;
        Blocks(Blocks&& other) noexcept
            : m_blocks(std::move(other.m_blocks)), m_count(std::exchange(other.m_count, 0)) {}
        Blocks& operator=(Blocks&& other) noexcept {
            m_blocks = std::move(other.m_blocks);
            m_count = std::exchange(other.m_count, 0);
            return *this;
        }
        Blocks(const Blocks&) = delete;
        Blocks& operator=(const Blocks&) = delete;
        ~Blocks() = default;
        void push_back(Value value);
        bool empty() const { return m_count == 0; }
        std::size_t size() const { return m_count; }
        Value operator[](std::size_t i) const { return m_blocks[i / BLOCK][i % BLOCK]; }
        Value& back() { return at(m_count - 1); }
        void set(std::size_t i, Value value) { at(i) = value; }
        // Keeps the first `count` values, freeing the blocks no longer needed.
        void truncate(std::size_t count);
        // Sorts in place and drops repeats, freeing the blocks no longer needed: values spread
        // evenly (hashes) are moved to their range by their top bits, and each small range is
        // then sorted in the cache.
        void sort_unique();
        // Moves every value to its range by its top bits, leaving each range in no order, and
        // gives where each range begins, and one past the end.
        std::vector<std::size_t> partition();
        // Calls visit(value) for everything, in order, freeing block by block, and empties.
        template <typename Visit>
        void drain(Visit&& visit) {
            for (std::size_t i = 0; i < m_blocks.size(); ++i) {
                const std::size_t in_block = std::min(BLOCK, m_count - i * BLOCK);
                for (std::size_t k = 0; k < in_block; ++k) {
                    visit(m_blocks[i][k]);
                }
                m_blocks[i].reset();
            }
            m_blocks.clear();
            m_blocks.shrink_to_fit();
            m_count = 0;
        }

    private:
        // Half a mebibyte: blocks that large are mapped on their own, and given back to the
        // system as soon as they are freed.
        static constexpr std::size_t BLOCK = (std::size_t{1} << 19) / sizeof(Value);
        Value& at(std::size_t i) { return m_blocks[i / BLOCK][i % BLOCK]; }
        std::vector<std::unique_ptr<Value[]>> m_blocks;
        std::size_t m_count = 0;
    };
    // Filter probes collected before seal(), put in order then, so that the filter is written from
    // its first word to its last while their blocks are freed: the filter's pages are taken
    // as the probes' are given back, and the two never stand whole side by side.
    using Probes = Blocks<std::uint32_t>;

    // Patterns by the width of the window that indexes them.
    struct Tier {
        std::size_t width = WIDTH;
        std::uint64_t mask = ~std::uint64_t{0};
        Blocks<std::uint64_t> pending;
        // The top half of the window's hash, the length of a shorter pattern with the same
        // first bytes (or 0) and the length, sorted once sealed.
        Blocks<std::uint64_t> entries;
        // Where each bucket of entries begins (by the hash's top bits), and one past the end.
        std::vector<std::uint32_t> buckets;
        unsigned bucket_shift = 63;
        // A bit filter of the windows, three bits per window in one 64-bit word, the word
        // chosen by the top half of a window's hash scaled to the filter's length: sized to
        // the windows, not rounded up to a power of two, which would nearly double the
        // filter of some millions of values.
        std::unique_ptr<std::uint64_t[]> filter;
        std::size_t filter_words = 0;
    };
    // Tiers: 6- and 7-byte patterns, patterns of WIDTH to LONG_LENGTH - 1 bytes (at every
    // position), and long ones (at every STRIDE-th position).
    static constexpr std::size_t SIX = 0;
    static constexpr std::size_t SEVEN = 1;
    static constexpr std::size_t MEDIUM = 2;
    static constexpr std::size_t LONG = 3;

    // The eight bytes of a word with their ASCII capitals in lower case, all at once: a
    // byte's high bit after each sum tells whether it lies above "Z" and at or above "A".
    static std::uint64_t fold(std::uint64_t word) {
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        const std::uint64_t low7 = word & (0x7F * ONES);
        const std::uint64_t above_z = low7 + (0x7F - 'Z') * ONES;
        const std::uint64_t from_a = low7 + (0x80 - 'A') * ONES;
        const std::uint64_t capital = ~word & (from_a ^ above_z) & (0x80 * ONES);
        return word | (capital >> 2);
    }
    // A byte with its ASCII capital in lower case, as fold() takes every byte of a word.
    static constexpr std::array<unsigned char, 256> LOWER = [] {
        std::array<unsigned char, 256> table{};
        for (unsigned c = 0; c < 256; ++c) {
            table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        return table;
    }();
    static std::uint64_t load8(const unsigned char* bytes) {
        std::uint64_t window = 0;
        std::memcpy(&window, bytes, WIDTH);
        return fold(window);
    }
    // The first 8 bytes at `at`, or fewer, zero-filled, near the end of the text.
    static std::uint64_t load_window(const unsigned char* bytes, std::size_t at, std::size_t size) {
        std::uint64_t window = 0;
        // A copy of fixed size is one load; only the last few positions copy fewer bytes.
        if (at + WIDTH <= size) {
            std::memcpy(&window, bytes + at, WIDTH);
        } else {
            std::memcpy(&window, bytes + at, size - at);
        }
        return fold(window);
    }
    std::uint64_t hash_window(std::uint64_t window) const {
        std::uint64_t h = window * m_multiplier;
        h ^= h >> 32;
        return h * 0xD6E8FEB86659FD93ULL;
    }
    // An entry's parts: the window's (its hash's top half, which is also the filter's probe
    // of offset 0), and two lengths.
    static constexpr std::uint64_t TAG_MASK = ~std::uint64_t{0xFFFFFFFF};
    static constexpr unsigned PREFIX_SHIFT = 16;
    static constexpr std::uint64_t LENGTH_MASK = 0xFFFF;
    // The filter's view of a window: the top half of its hash.
    static std::uint32_t probe_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
    static std::uint64_t filter_mask(std::uint32_t probe) {
        const std::uint32_t bits = probe * 0x2545F491U;
        return (std::uint64_t{1} << (bits & 63)) | (std::uint64_t{1} << ((bits >> 6) & 63)) |
               (std::uint64_t{1} << ((bits >> 12) & 63));
    }
    static std::size_t word_of(const Tier& tier, std::uint32_t probe) {
        return static_cast<std::size_t>((std::uint64_t{probe} * tier.filter_words) >> 32);
    }
    static bool maybe(const Tier& tier, std::uint32_t probe) {
        const std::uint64_t mask = filter_mask(probe);
        return (tier.filter[word_of(tier, probe)] & mask) == mask;
    }
    // Gives each window's lengths two to an entry, each length once: a window that several
    // patterns begin with (a value and its prefix, told apart) has fewer entries, and a
    // pattern is reported once however many entries told it.
    static void pair_lengths(Blocks<std::uint64_t>& entries);
    // Writes a tier's filter for the entries' windows at offset 0 (already sorted) and the
    // probes, which it sorts and drains.
    static void fill_filter(Tier& tier, Probes& probes);
    bool contains(std::string_view text, bool likely) const;
    std::uint64_t key_of(std::string_view text) const;
    // A whole text's probe of the filter of whole patterns: its length and its first and
    // last eight bytes, hashed; far cheaper than the keyed hash of all of it.
    std::uint32_t whole_probe(std::string_view text) const;
    bool has_key(std::uint64_t key) const {
        const std::size_t bucket = static_cast<std::size_t>(key >> m_key_shift);
        if (m_key_low) {
            const std::uint64_t low_key = key & LOW_KEY_MASK;
            for (std::size_t k = m_key_buckets[bucket]; k < m_key_buckets[bucket + 1]; ++k) {
                const std::uint64_t kept = (std::uint64_t{m_key_middle[k]} << 32) | m_key_low[k];
                if (kept >= low_key) {
                    return kept == low_key;
                }
            }
            return false;
        }
        for (std::size_t k = m_key_buckets[bucket]; k < m_key_buckets[bucket + 1]; ++k) {
            const std::uint64_t kept = m_keys[k];
            if (kept >= key) {
                return kept == key;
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
    std::uint64_t m_multiplier = 1;
    std::array<Tier, 4> m_tiers;
    // The filter probes of the long patterns' windows at offsets 1 to STRIDE - 1, until
    // seal(); that of offset 0 is the top half of the pattern's entry. A pattern whose first
    // LONG_LENGTH bytes are those of the pattern added just before it (a value and its
    // prefix, told one after the other) has the same windows, and adds none.
    Probes m_pending_long_probes;
    std::uint64_t m_last_long_head = 0;
    std::uint64_t m_last_long_tail = 0;
    bool m_has_last_long = false;
    // That pattern, its letters in lower case, while its entry has no second length: a value
    // told with its prefix (a folder id and the key spelt from its first 40 characters) shares
    // one entry, which holds both lengths.
    std::string m_last_long;
    bool m_last_long_shares = false;
    // Whether `pattern` and the pattern added just before are one a prefix of the other; if so,
    // their entry holds both lengths.
    bool shared_with_last_long(std::string_view pattern);
    // One bit for each hashed first three bytes of the long patterns' windows: small enough to
    // stay in the first-level cache, it turns away most positions before the bit filter.
    static constexpr unsigned GRAM_BITS = 18;
    static std::size_t gram_of(std::uint64_t window) {
        return static_cast<std::size_t>(((window & 0xFFFFFF) * 0x9E3779B97F4A7C15ULL) >> (64 - GRAM_BITS));
    }
    bool gram_maybe(std::uint64_t window) const {
        const std::size_t g = gram_of(window);
        return (m_long_grams[g >> 6] >> (g & 63) & 1) != 0;
    }
    std::vector<std::uint64_t> m_long_grams;
    // One bit for each byte value that some pattern holds, its letters in lower case.
    std::array<std::uint64_t, 4> m_pattern_bytes{};
    // One bit for each value of the first two bytes of the patterns searched at every
    // position, in every case of their ASCII letters.
    std::vector<std::uint64_t> m_short_starts;
    Blocks<std::uint64_t> m_pending_keys;
    // The short patterns added last, one to a slot chosen by key, until seal(): a value told
    // over and over (the one local address that many fakes share, the domain of many hosts)
    // is collected once, not each time, since all it adds is the same again.
    static constexpr std::size_t RECENT_BYTES = 31;
    static constexpr std::size_t RECENT_SLOTS = 1024;
    struct Recent {
        std::uint8_t length = 0;
        std::array<char, RECENT_BYTES> bytes{};
    };
    std::vector<Recent> m_recent;
    // Whether `pattern` is the one in its slot; if not, it takes the slot.
    bool added_just_before(std::string_view pattern, std::uint64_t key);
    // A set that cannot find() turns away most texts that are not in it with one look at a
    // bit filter of whole_probe(), before hashing them whole; its probes are kept until
    // seal().
    Tier m_whole;
    Probes m_pending_whole_probes;
    // Keyed hash of every whole pattern, sorted, and where each bucket of them begins (by the
    // top bits), with one past the end.
    Blocks<std::uint64_t> m_keys;
    std::vector<std::uint32_t> m_key_buckets;
    unsigned m_key_shift = 63;
    std::size_t m_key_count = 0;
    // A set of at least 2^16 buckets of keys keeps their low 48 bits only, in two arrays, once
    // sealed: the top 16 are the bucket's, so that no bit of a key is lost.
    static constexpr unsigned KEPT_KEY_BITS = 48;
    static constexpr std::uint64_t LOW_KEY_MASK = (std::uint64_t{1} << KEPT_KEY_BITS) - 1;
    std::unique_ptr<std::uint32_t[]> m_key_low;
    std::unique_ptr<std::uint16_t[]> m_key_middle;
    // The length of the longest pattern kept (MAX_LENGTH at most).
    std::size_t m_longest = 0;
    bool m_searchable;
    bool m_sealed = false;
};

template <typename OnHit>
void PatternSet::try_candidates(const Tier& tier, std::uint64_t h, std::string_view text, std::size_t start,
                                OnHit& on_hit) const {
    if (tier.entries.empty()) {
        return;
    }
    const std::uint64_t tag = h & TAG_MASK;
    const std::size_t bucket = static_cast<std::size_t>(h >> tier.bucket_shift);
    const auto try_length = [&](std::size_t length) {
        if (length != 0 && start + length <= text.size() && has_key(key_of(text.substr(start, length)))) {
            on_hit(start, length);
        }
    };
    for (std::size_t k = tier.buckets[bucket]; k < tier.buckets[bucket + 1]; ++k) {
        const std::uint64_t entry = tier.entries[k];
        if ((entry & TAG_MASK) != tag) {
            if (entry > tag) {
                return;
            }
            continue;
        }
        try_length(static_cast<std::size_t>((entry >> PREFIX_SHIFT) & LENGTH_MASK));
        try_length(static_cast<std::size_t>(entry & LENGTH_MASK));
    }
}

template <typename OnHit>
void PatternSet::find(std::string_view text, OnHit&& on_hit) const {
    if (!m_sealed || !m_searchable || m_key_count == 0 || text.size() < MIN_LENGTH) {
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();

    // Short and medium patterns, at every position. The positions are independent of each
    // other, so the processor overlaps the filter reads of many of them without help.
    // The first two bytes of each position are looked up as they stand (the bitmap holds
    // every case of the patterns' letters); only a position whose pair begins a pattern loads
    // its whole window.
    if (!m_short_starts.empty()) {
        for (std::size_t start = 0; start + MIN_LENGTH <= size; ++start) {
            const unsigned pair = bytes[start] | (static_cast<unsigned>(bytes[start + 1]) << 8);
            if ((m_short_starts[pair >> 6] >> (pair & 63) & 1) == 0) {
                continue;
            }
            const std::uint64_t window = load_window(bytes, start, size);
            for (const std::size_t t : {SIX, SEVEN, MEDIUM}) {
                const Tier& tier = m_tiers[t];
                if (tier.entries.empty() || start + tier.width > size) {
                    continue;
                }
                const std::uint64_t h = hash_window(window & tier.mask);
                if (maybe(tier, probe_of(h))) {
                    try_candidates(tier, h, text, start, on_hit);
                }
            }
        }
    }

    // Long patterns, at every STRIDE-th position: a copy that starts at q holds, at the one
    // looked-at position p in q .. q + STRIDE - 1, its window at offset p - q, which the
    // filter holds. Each copy is found at exactly one p.
    const Tier& long_tier = m_tiers[LONG];
    if (long_tier.entries.empty() || size < LONG_LENGTH) {
        return;
    }
    // The filter of many long patterns outgrows the caches. The positions are taken a batch
    // at a time: those that pass the table of three-byte starts have their filter word
    // fetched at once, and are looked at in the filter after the whole batch, so that the
    // fetches overlap one another.
    constexpr std::size_t BATCH = 64;
    std::array<std::size_t, BATCH> positions;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::array<std::uint64_t, BATCH> hashes;   // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::size_t p = 0;
    while (p + WIDTH <= size) {
        std::size_t count = 0;
        for (; p + WIDTH <= size && count < BATCH; p += STRIDE) {
            const std::uint64_t window = load8(bytes + p);
            if (!gram_maybe(window)) {
                continue;
            }
            const std::uint64_t h = hash_window(window);
            __builtin_prefetch(&long_tier.filter[word_of(long_tier, probe_of(h))]);
            positions[count] = p;
            hashes[count] = h;
            ++count;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!maybe(long_tier, probe_of(hashes[i]))) {
                continue;
            }
            const std::size_t at = positions[i];
            for (std::size_t back = 0; back < STRIDE && back <= at; ++back) {
                const std::size_t start = at - back;
                if (start + LONG_LENGTH > size) {
                    continue;
                }
                try_candidates(long_tier, hash_window(load8(bytes + start)), text, start, on_hit);
            }
        }
    }
}

}  // namespace sanitize::audit
