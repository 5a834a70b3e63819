#include "packages/audit/searcher.hpp"

#include <algorithm>
#include <bit>
#include <random>

namespace sanitize::audit {
namespace {

// GCC and Clang have 128-bit integers on every 64-bit target; __extension__ marks the use.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t MODULUS = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    const Wide product = static_cast<Wide>(a) * b;
    std::uint64_t sum = static_cast<std::uint64_t>(product & MODULUS) + static_cast<std::uint64_t>(product >> 61);
    if (sum >= MODULUS) {
        sum -= MODULUS;
    }
    return sum;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

std::uint64_t window_of(std::string_view text) {
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < PatternSet::MIN_LENGTH; ++i) {
        window = (window << 8) | static_cast<unsigned char>(text[i]);
    }
    return window;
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
    // A base drawn per run: no fixed input can be built to collide with a pattern.
    std::random_device device;
    std::uint64_t base = (static_cast<std::uint64_t>(device()) << 32) | device();
    m_base = base % (MODULUS - 256) + 256;
}

std::uint64_t PatternSet::key_of(std::string_view text) const {
    std::uint64_t hash = 0;
    for (unsigned char c : text) {
        hash = mul_mod(hash, m_base) + c + 1;
        if (hash >= MODULUS) {
            hash -= MODULUS;
        }
    }
    return mix(hash ^ (static_cast<std::uint64_t>(text.size()) << 61)) ^ text.size();
}

void PatternSet::add(std::string_view pattern) {
    if (pattern.size() < MIN_LENGTH) {
        return;
    }
    if (pattern.size() > MAX_LENGTH) {
        pattern = pattern.substr(0, MAX_LENGTH);
    }
    if (m_searchable) {
        m_pending_starts.push_back((window_of(pattern) << 16) | pattern.size());
    }
    m_pending_keys.push_back(key_of(pattern));
}

void PatternSet::seal() {
    // Once more would index an empty collection in place of the sealed one.
    if (m_sealed) {
        return;
    }
    m_starts = m_pending_starts.take();
    m_keys = m_pending_keys.take();
    for (auto* values : {&m_starts, &m_keys}) {
        std::sort(values->begin(), values->end());
        values->erase(std::unique(values->begin(), values->end()), values->end());
        values->shrink_to_fit();
    }
    // 16 to 32 filter bits per window and two bits set for each, in one word: a position
    // passes the filter by chance about once in a hundred or less, and then costs one binary
    // search.
    const std::size_t words = std::max<std::size_t>(std::bit_ceil(m_starts.size() / 4 + 1), 16);
    m_filter.assign(words, 0);
    m_filter_shift = static_cast<unsigned>(64 - std::countr_zero(words));
    for (std::uint64_t start : m_starts) {
        const std::uint64_t product = (start >> 16) * 0x9E3779B97F4A7C15ULL;
        m_filter[product >> m_filter_shift] |= filter_mask(product);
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
    return std::binary_search(m_keys.begin(), m_keys.end(), key_of(text));
}

}  // namespace sanitize::audit
