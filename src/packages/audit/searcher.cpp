#include "packages/audit/searcher.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "support/errors.hpp"
#include "support/per_thread.hpp"

namespace sanitize::audit {
namespace {

// Indexes sorted values by their top bits, about `per_bucket` values per bucket. At least 16
// buckets (a shift by 64 bits is undefined).
template <typename Values>
void index_buckets(const Values& sorted, std::vector<std::uint32_t>& starts, unsigned& shift, std::size_t per_bucket) {
    const std::size_t buckets = std::max<std::size_t>(std::bit_ceil(sorted.size() / per_bucket + 1), 16);
    shift = static_cast<unsigned>(64 - std::countr_zero(buckets));
    starts.assign(buckets + 1, 0);
    std::size_t k = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        starts[b] = static_cast<std::uint32_t>(k);
        while (k < sorted.size() && (sorted[k] >> shift) == b) {
            ++k;
        }
    }
    starts[buckets] = static_cast<std::uint32_t>(k);
}

}  // namespace

template <typename Value>
void PatternSet::Blocks<Value>::push_back(Value value) {
    if (m_count % BLOCK == 0) {
        m_blocks.push_back(std::make_unique_for_overwrite<Value[]>(BLOCK));
    }
    m_blocks.back()[m_count % BLOCK] = value;
    ++m_count;
}

template <typename Value>
std::vector<std::size_t> PatternSet::Blocks<Value>::partition() {
    // About 256 values to a range (equal values share one, which std::sort keeps in n log n),
    // and few enough ranges that the places they are filled at stay in the cache.
    const std::size_t ranges = std::clamp<std::size_t>(std::bit_ceil(m_count / 256 + 1), 16, 4096);
    const auto shift = static_cast<unsigned>(8 * sizeof(Value) - std::countr_zero(ranges));
    std::vector<std::size_t> next(ranges + 1, 0);
    for (std::size_t i = 0; i < m_count; ++i) {
        ++next[static_cast<std::size_t>(at(i) >> shift) + 1];
    }
    for (std::size_t r = 1; r <= ranges; ++r) {
        next[r] += next[r - 1];
    }
    std::vector<std::size_t> starts = next;
    // Each value is carried along a cycle of places to the range it belongs to, taking the
    // place of one that does not belong there yet.
    for (std::size_t r = 0; r < ranges; ++r) {
        while (next[r] < starts[r + 1]) {
            Value value = at(next[r]);
            auto home = static_cast<std::size_t>(value >> shift);
            while (home != r) {
                std::swap(value, at(next[home]++));
                home = static_cast<std::size_t>(value >> shift);
            }
            at(next[r]++) = value;
        }
    }
    return starts;
}

template <typename Value>
void PatternSet::Blocks<Value>::sort_unique() {
    if (m_count == 0) {
        return;
    }
    const std::vector<std::size_t> starts = partition();
    const std::size_t ranges = starts.size() - 1;
    // A range that spans two blocks is sorted in a copy of its own.
    std::vector<Value> across;
    for (std::size_t r = 0; r < ranges; ++r) {
        const std::size_t begin = starts[r];
        const std::size_t end = starts[r + 1];
        if (begin == end) {
            continue;
        }
        if (begin / BLOCK == (end - 1) / BLOCK) {
            Value* first = &at(begin);
            std::sort(first, first + (end - begin));
            continue;
        }
        across.resize(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            across[i - begin] = at(i);
        }
        std::sort(across.begin(), across.end());
        for (std::size_t i = begin; i < end; ++i) {
            at(i) = across[i - begin];
        }
    }
    std::size_t kept = 1;
    for (std::size_t i = 1; i < m_count; ++i) {
        const Value value = at(i);
        if (value != at(kept - 1)) {
            at(kept++) = value;
        }
    }
    truncate(kept);
}

template <typename Value>
void PatternSet::Blocks<Value>::truncate(std::size_t count) {
    m_count = std::min(count, m_count);
    m_blocks.resize((m_count + BLOCK - 1) / BLOCK);
    m_blocks.shrink_to_fit();
}

template class PatternSet::Blocks<std::uint32_t>;
template class PatternSet::Blocks<std::uint64_t>;

PatternSet::PatternSet(bool searchable) : m_searchable(searchable) {
    if (sodium_init() < 0) {
        throw CryptoError("libsodium could not be initialised");
    }
    // A key and a multiplier drawn per run: no fixed input can be built to collide with a
    // pattern, nor to crowd the filter.
    static_assert(sizeof m_key == crypto_shorthash_KEYBYTES);
    crypto_shorthash_keygen(m_key.data());
    randombytes_buf(&m_multiplier, sizeof m_multiplier);
    m_multiplier |= 1;
    m_tiers[SIX].width = 6;
    m_tiers[SEVEN].width = 7;
    for (Tier& tier : m_tiers) {
        tier.mask = tier.width == WIDTH ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * tier.width)) - 1;
    }
}

std::uint64_t PatternSet::key_of(std::string_view text) const {
    static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
    // Hashed with its capitals in lower case, as every window is looked at: eight bytes at a
    // time, on the stack for the usual lengths.
    constexpr std::size_t ON_STACK = 512;
    // Written before it is read; clearing it would cost as much as the hash of a short text.
    std::array<unsigned char, ON_STACK> stack_buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    unsigned char* folded = stack_buffer.data();
    if (text.size() > ON_STACK) {
        static PerThread<std::vector<unsigned char>>& buffers = *new PerThread<std::vector<unsigned char>>();
        std::vector<unsigned char>& heap_buffer = buffers.get();
        heap_buffer.resize(text.size());
        folded = heap_buffer.data();
    }
    std::size_t i = 0;
    for (; i + WIDTH <= text.size(); i += WIDTH) {
        const std::uint64_t word = load8(reinterpret_cast<const unsigned char*>(text.data()) + i);
        std::memcpy(folded + i, &word, WIDTH);
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        folded[i] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    std::uint64_t key = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&key), folded, text.size(), m_key.data());
    return key;
}

void PatternSet::add(std::string_view pattern) {
    if (pattern.size() < MIN_LENGTH) {
        return;
    }
    if (pattern.size() > MAX_LENGTH) {
        pattern = pattern.substr(0, MAX_LENGTH);
    }
    const std::uint64_t key = key_of(pattern);
    if (added_just_before(pattern, key)) {
        return;
    }
    m_pending_keys.push_back(key);
    m_longest = std::max(m_longest, pattern.size());
    if (!m_searchable) {
        m_pending_whole_probes.push_back(whole_probe(pattern));
        return;
    }
    for (const char c : pattern) {
        const unsigned char b = LOWER[static_cast<unsigned char>(c)];
        m_pattern_bytes[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    const std::size_t size = pattern.size();
    const std::size_t t = size == 6 ? SIX : size == 7 ? SEVEN : size < LONG_LENGTH ? MEDIUM : LONG;
    Tier& tier = m_tiers[t];
    const auto* bytes = reinterpret_cast<const unsigned char*>(pattern.data());
    const std::uint64_t h = hash_window(load_window(bytes, 0, size) & tier.mask);
    if (t == LONG && shared_with_last_long(pattern)) {
        return;
    }
    tier.pending.push_back((h & TAG_MASK) | size);
    if (t == LONG) {
        if (m_long_grams.empty()) {
            m_long_grams.assign((std::size_t{1} << GRAM_BITS) / 64, 0);
        }
        // The windows at offsets 0 to STRIDE - 1 lie in the first LONG_LENGTH bytes, which
        // these two words cover.
        const std::uint64_t head = load_window(bytes, 0, size);
        const std::uint64_t tail = load_window(bytes, LONG_LENGTH - WIDTH, size);
        if (m_has_last_long && head == m_last_long_head && tail == m_last_long_tail) {
            return;
        }
        m_has_last_long = true;
        m_last_long_head = head;
        m_last_long_tail = tail;
        for (std::size_t offset = 0; offset < STRIDE; ++offset) {
            const std::uint64_t offset_window = load_window(bytes, offset, size);
            const std::size_t g = gram_of(offset_window);
            m_long_grams[g >> 6] |= std::uint64_t{1} << (g & 63);
            if (offset > 0) {
                m_pending_long_probes.push_back(probe_of(hash_window(offset_window)));
            }
        }
        return;
    }
    if (m_short_starts.empty()) {
        m_short_starts.assign(65536 / 64, 0);
    }
    // Both cases of a letter: the search looks at the text's bytes as they stand.
    const auto cases = [](unsigned char c) {
        const unsigned lower = c;
        return std::array<unsigned, 2>{lower, lower >= 'a' && lower <= 'z' ? lower - ('a' - 'A') : lower};
    };
    for (const unsigned first : cases(LOWER[bytes[0]])) {
        for (const unsigned second : cases(LOWER[bytes[1]])) {
            const unsigned pair = first | (second << 8);
            m_short_starts[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        }
    }
}

bool PatternSet::shared_with_last_long(std::string_view pattern) {
    const std::size_t common = std::min(pattern.size(), m_last_long.size());
    const bool shares = m_has_last_long && !m_last_long_shares && pattern.size() != m_last_long.size() &&
                        std::equal(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(common),
                                   m_last_long.begin(), [](char a, char b) {
                                       return LOWER[static_cast<unsigned char>(a)] == static_cast<unsigned char>(b);
                                   });
    if (shares) {
        // The same first bytes: the same window, tag and filter probes.
        std::uint64_t& entry = m_tiers[LONG].pending.back();
        entry =
            (entry & TAG_MASK) | (std::uint64_t{common} << PREFIX_SHIFT) | std::max(pattern.size(), m_last_long.size());
        m_last_long_shares = true;
        return true;
    }
    m_last_long.resize(pattern.size());
    std::transform(pattern.begin(), pattern.end(), m_last_long.begin(),
                   [](char c) { return static_cast<char>(LOWER[static_cast<unsigned char>(c)]); });
    m_last_long_shares = false;
    return false;
}

bool PatternSet::added_just_before(std::string_view pattern, std::uint64_t key) {
    if (pattern.size() > RECENT_BYTES) {
        return false;
    }
    if (m_recent.empty()) {
        m_recent.resize(RECENT_SLOTS);
    }
    Recent& recent = m_recent[key % RECENT_SLOTS];
    if (recent.length == pattern.size() && std::memcmp(recent.bytes.data(), pattern.data(), pattern.size()) == 0) {
        return true;
    }
    recent.length = static_cast<std::uint8_t>(pattern.size());
    std::memcpy(recent.bytes.data(), pattern.data(), pattern.size());
    return false;
}

void PatternSet::pair_lengths(Blocks<std::uint64_t>& entries) {
    std::vector<std::uint64_t> lengths;
    std::size_t kept = 0;
    const std::size_t count = entries.size();
    for (std::size_t i = 0; i < count;) {
        const std::uint64_t tag = entries[i] & TAG_MASK;
        lengths.clear();
        for (; i < count && (entries[i] & TAG_MASK) == tag; ++i) {
            const std::uint64_t entry = entries[i];
            if (const std::uint64_t prefix = (entry >> PREFIX_SHIFT) & LENGTH_MASK; prefix != 0) {
                lengths.push_back(prefix);
            }
            lengths.push_back(entry & LENGTH_MASK);
        }
        std::sort(lengths.begin(), lengths.end());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
        // At most as many entries as the window had, all of them read: they are written over
        // the ones before, in order.
        for (std::size_t k = 0; k < lengths.size(); k += 2) {
            const std::uint64_t pair =
                k + 1 < lengths.size() ? (lengths[k] << PREFIX_SHIFT) | lengths[k + 1] : lengths[k];
            entries.set(kept++, tag | pair);
        }
    }
    entries.truncate(kept);
}

void PatternSet::fill_filter(Tier& tier, Probes& probes) {
    // 20 filter bits per window and three bits set for each, in one word: a position passes
    // the filter by chance about once in a hundred or less, and the filter of a million
    // windows still fits in the second-level cache.
    const std::size_t windows = tier.entries.size() + probes.size();
    tier.filter_words = std::max<std::size_t>(windows / 16 * 5 + 1, 16);
    // Left uncleared: the words up to one are cleared when a probe first reaches past them, so
    // that, the probes coming nearly in order, a page of the filter is taken only when it is
    // written. A word behind is cleared already, whatever the order.
    tier.filter = std::make_unique_for_overwrite<std::uint64_t[]>(tier.filter_words);
    std::uint64_t* const filter = tier.filter.get();
    std::size_t cleared = 0;
    const auto set = [&](std::uint32_t probe) {
        const std::size_t word = word_of(tier, probe);
        if (word >= cleared) {
            std::fill(filter + cleared, filter + word + 1, 0);
            cleared = word + 1;
        }
        filter[word] |= filter_mask(probe);
    };
    // A probe's word rises with the probe, and the entries are sorted by theirs: the two are
    // merged, the probes in order of their top bits only, which keeps the words written within
    // a few pages of each other and costs far less than sorting them.
    probes.partition();
    std::size_t k = 0;
    const std::size_t entries = tier.entries.size();
    probes.drain([&](std::uint32_t probe) {
        for (; k < entries && probe_of(tier.entries[k]) <= probe; ++k) {
            set(probe_of(tier.entries[k]));
        }
        set(probe);
    });
    for (; k < entries; ++k) {
        set(probe_of(tier.entries[k]));
    }
    std::fill(filter + cleared, filter + tier.filter_words, 0);
}

void PatternSet::seal() {
    // Once more would index an empty collection in place of the sealed one.
    if (m_sealed) {
        return;
    }
    if (!m_searchable && !m_pending_keys.empty()) {
        fill_filter(m_whole, m_pending_whole_probes);
    }
    m_recent = std::vector<Recent>();
    m_last_long = std::string();
    m_keys = std::move(m_pending_keys);
    m_keys.sort_unique();
    // Sixteen keys to a bucket: the index of a large set stays in the second-level cache, and
    // a lookup reads the two neighbouring cache lines of its bucket.
    index_buckets(m_keys, m_key_buckets, m_key_shift, 16);
    m_key_count = m_keys.size();
    if (m_key_shift <= KEPT_KEY_BITS) {
        // Written in order as the sorted keys' blocks are freed.
        m_key_low = std::make_unique_for_overwrite<std::uint32_t[]>(m_key_count);
        m_key_middle = std::make_unique_for_overwrite<std::uint16_t[]>(m_key_count);
        std::size_t k = 0;
        m_keys.drain([&](std::uint64_t key) {
            m_key_low[k] = static_cast<std::uint32_t>(key);
            m_key_middle[k] = static_cast<std::uint16_t>(key >> 32);
            ++k;
        });
    }
    for (std::size_t t = 0; t < m_tiers.size(); ++t) {
        Tier& tier = m_tiers[t];
        tier.entries = std::move(tier.pending);
        tier.entries.sort_unique();
        pair_lengths(tier.entries);
        if (tier.entries.empty()) {
            continue;
        }
        // Four entries to a bucket: a window is looked up far more often than a key.
        index_buckets(tier.entries, tier.buckets, tier.bucket_shift, 4);
        // Every entry's window at offset 0, and for long patterns those of the other offsets.
        Probes none;
        fill_filter(tier, t == LONG ? m_pending_long_probes : none);
    }
    m_sealed = true;
}

bool PatternSet::contains(std::string_view text, bool likely) const {
    // Most whole cells asked about are longer than anything kept: no hash for them.
    if (text.size() < MIN_LENGTH || (text.size() > m_longest && m_longest < MAX_LENGTH)) {
        return false;
    }
    if (text.size() > MAX_LENGTH) {
        text = text.substr(0, MAX_LENGTH);
    }
    if (!m_sealed || m_key_count == 0 || (!m_searchable && !likely && !maybe(m_whole, whole_probe(text)))) {
        return false;
    }
    return has_key(key_of(text));
}

std::uint32_t PatternSet::whole_probe(std::string_view text) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::uint64_t first = load_window(bytes, 0, size);
    const std::uint64_t last = size >= WIDTH ? load8(bytes + size - WIDTH) : 0;
    return probe_of(hash_window(first ^ (last * 0x9E3779B97F4A7C15ULL) ^ size));
}

}  // namespace sanitize::audit
