#include "packages/audit/searcher.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>

#include "support/errors.hpp"

namespace sanitize::audit {
namespace {

// Indexes sorted values by their top bits: about four values per bucket, so that a lookup
// reads one or two cache lines. At least 16 buckets (a shift by 64 bits is undefined).
void index_buckets(const std::vector<std::uint64_t>& sorted, std::vector<std::uint32_t>& starts, unsigned& shift) {
    const std::size_t buckets = std::max<std::size_t>(std::bit_ceil(sorted.size() / 4 + 1), 16);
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

void PatternSet::Blocks::push_back(std::uint64_t value) {
    if (m_count % BLOCK == 0) {
        m_blocks.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(BLOCK));
    }
    m_blocks.back()[m_count % BLOCK] = value;
    ++m_count;
}

std::vector<std::uint64_t> PatternSet::Blocks::take() {
    std::vector<std::uint64_t> values;
    values.reserve(m_count);
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        const std::size_t in_block = std::min(BLOCK, m_count - i * BLOCK);
        values.insert(values.end(), m_blocks[i].get(), m_blocks[i].get() + in_block);
        m_blocks[i].reset();
    }
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_count = 0;
    return values;
}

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
    for (std::size_t t = 0; t < m_tiers.size(); ++t) {
        m_tiers[t].width = t == 2 ? WIDTH : MIN_LENGTH + t;
        m_tiers[t].mask = m_tiers[t].width == WIDTH ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * m_tiers[t].width)) - 1;
    }
}

std::uint64_t PatternSet::key_of(std::string_view text) const {
    static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
    std::uint64_t key = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&key), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), m_key.data());
    return key;
}

void PatternSet::add(std::string_view pattern) {
    if (pattern.size() < MIN_LENGTH) {
        return;
    }
    if (pattern.size() > MAX_LENGTH) {
        pattern = pattern.substr(0, MAX_LENGTH);
    }
    if (m_searchable) {
        Tier& tier = m_tiers[std::min(pattern.size(), WIDTH) - MIN_LENGTH];
        const auto* bytes = reinterpret_cast<const unsigned char*>(pattern.data());
        const std::uint64_t h = hash_window(load_window(bytes, 0, pattern.size()) & tier.mask);
        tier.pending.push_back((h & ~std::uint64_t{0xFFFF}) | pattern.size());
        if (pattern.size() < WIDTH) {
            if (m_short_starts.empty()) {
                m_short_starts.assign(65536 / 64, 0);
            }
            const unsigned first_two = bytes[0] | (static_cast<unsigned>(bytes[1]) << 8);
            m_short_starts[first_two >> 6] |= std::uint64_t{1} << (first_two & 63);
        }
    }
    m_pending_keys.push_back(key_of(pattern));
}

void PatternSet::seal() {
    // Once more would index an empty collection in place of the sealed one.
    if (m_sealed) {
        return;
    }
    m_keys = m_pending_keys.take();
    std::sort(m_keys.begin(), m_keys.end());
    m_keys.erase(std::unique(m_keys.begin(), m_keys.end()), m_keys.end());
    m_keys.shrink_to_fit();
    index_buckets(m_keys, m_key_buckets, m_key_shift);
    for (Tier& tier : m_tiers) {
        tier.entries = tier.pending.take();
        std::sort(tier.entries.begin(), tier.entries.end());
        tier.entries.erase(std::unique(tier.entries.begin(), tier.entries.end()), tier.entries.end());
        tier.entries.shrink_to_fit();
        if (tier.entries.empty()) {
            continue;
        }
        index_buckets(tier.entries, tier.buckets, tier.bucket_shift);
        // 16 to 32 filter bits per window and three bits set for each, in one word: a position
        // passes the filter by chance about once in a hundred or less, and the filter of a
        // million windows still fits in the second-level cache.
        const std::size_t words = std::max<std::size_t>(std::bit_ceil(tier.entries.size() / 4 + 1), 16);
        tier.filter.assign(words, 0);
        tier.filter_shift = static_cast<unsigned>(64 - std::countr_zero(words));
        for (std::uint64_t entry : tier.entries) {
            tier.filter[entry >> tier.filter_shift] |= filter_mask(entry);
        }
    }
    m_sealed = true;
}

bool PatternSet::contains(std::string_view text) const {
    if (text.size() < MIN_LENGTH) {
        return false;
    }
    if (text.size() > MAX_LENGTH) {
        text = text.substr(0, MAX_LENGTH);
    }
    return m_sealed && has_key(key_of(text));
}

}  // namespace sanitize::audit
