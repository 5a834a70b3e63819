#include "support/replacements.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/utf8.hpp"

namespace sanitize {
namespace {

constexpr std::size_t BLOCK = std::size_t{1} << 20;

std::uint64_t hash_of(std::string_view text) {
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    return hash == 0 ? 1 : hash;  // 0 marks a free slot
}

std::uint64_t folded_hash(std::string_view text) {
    // Most values are short: lowered on the stack, without an allocation.
    constexpr std::size_t ON_STACK = 256;
    if (text.size() > ON_STACK) {
        return hash_of(utf8::ascii_lower(text));
    }
    char lowered[ON_STACK];
    std::transform(text.begin(), text.end(), lowered,
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return hash_of(std::string_view(lowered, text.size()));
}

}  // namespace

const Replacements::Slot* Replacements::find(std::uint64_t folded) const {
    if (m_slots.empty()) {
        return nullptr;
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = folded & mask;; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (slot.folded == folded) {
            return &slot;
        }
        if (slot.folded == 0) {
            return nullptr;
        }
    }
}

void Replacements::grow() {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.folded == 0) {
            continue;
        }
        std::size_t i = slot.folded & mask;
        while (m_slots[i].folded != 0) {
            i = (i + 1) & mask;
        }
        m_slots[i] = slot;
    }
}

void Replacements::remember(std::string_view original, std::string_view fake) {
    const std::uint64_t folded = folded_hash(original);
    if (find(folded) != nullptr) {
        return;
    }
    // At most seven tenths full, so that a look-up stays short.
    if ((m_count + 1) * 10 > m_slots.size() * 7) {
        grow();
    }
    Slot slot;
    slot.folded = folded;
    slot.exact = hash_of(original);
    slot.length = static_cast<std::uint32_t>(fake.size());
    if (fake.size() > BLOCK) {
        // A block of its own; the next fake opens a new block.
        m_blocks.push_back(std::make_unique<char[]>(fake.size()));
        m_used = BLOCK;
    } else if (m_blocks.empty() || m_used + fake.size() > BLOCK) {
        m_blocks.push_back(std::make_unique<char[]>(BLOCK));
        m_used = 0;
    }
    slot.order = m_order++;
    slot.block = static_cast<std::uint32_t>(m_blocks.size() - 1);
    slot.offset = fake.size() > BLOCK ? 0 : static_cast<std::uint32_t>(m_used);
    if (!fake.empty()) {
        std::memcpy(m_blocks.back().get() + slot.offset, fake.data(), fake.size());
    }
    if (fake.size() <= BLOCK) {
        m_used += fake.size();
    }
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = folded & mask;
    while (m_slots[i].folded != 0) {
        i = (i + 1) & mask;
    }
    m_slots[i] = slot;
    ++m_count;
}

std::string_view Replacements::fake_of(const Slot& slot) const {
    return std::string_view(m_blocks[slot.block].get() + slot.offset, slot.length);
}

bool Replacements::remember_at(std::string_view original, std::string_view fake, const Place& place) {
    constexpr std::int64_t ROWS = std::int64_t{1} << 47;
    if (place.row < -ROWS || place.row >= ROWS) {
        return false;
    }
    if (m_placed_buckets.empty()) {
        m_placed_buckets.resize(std::size_t{1} << PLACED_BUCKET_BITS);
    }
    Placed placed;
    placed.folded = folded_hash(original);
    placed.exact = hash_of(original);
    placed.where = static_cast<std::uint64_t>(place.row) << 16 | place.spot;
    placed.order = m_order++;
    placed.fake_check = static_cast<std::uint32_t>(hash_of(fake));
    PlacedBucket& bucket = m_placed_buckets[placed.folded >> (64 - PLACED_BUCKET_BITS)];
    if (bucket.count % PLACED_CHUNK == 0) {
        bucket.chunks.push_back(std::make_unique<Placed[]>(PLACED_CHUNK));
    }
    bucket.chunks.back()[bucket.count % PLACED_CHUNK] = placed;
    ++bucket.count;
    ++m_placed;
    return true;
}

std::optional<std::string> Replacements::fake_for(std::string_view found) const {
    const std::uint64_t folded = folded_hash(found);
    const Slot* slot = find(folded);
    std::optional<std::string> fake;
    std::uint64_t exact = 0;
    if (slot != nullptr) {
        fake = std::string(fake_of(*slot));
        exact = slot->exact;
    }
    // A value remembered at a place before the kept fake (if any) has the fake that stands
    // there, when the place still holds it.
    if (!m_placed_buckets.empty() && m_reader) {
        const PlacedBucket& bucket = m_placed_buckets[folded >> (64 - PLACED_BUCKET_BITS)];
        for (std::uint32_t i = 0; i < bucket.count; ++i) {
            const Placed& placed = bucket.chunks[i / PLACED_CHUNK][i % PLACED_CHUNK];
            if (placed.folded != folded) {
                continue;
            }
            if (slot != nullptr && slot->order < placed.order) {
                break;
            }
            const auto row = static_cast<std::int64_t>(placed.where) >> 16;
            std::optional<std::string> read = m_reader(Place{static_cast<std::uint16_t>(placed.where & 0xFFFF), row});
            if (read && static_cast<std::uint32_t>(hash_of(*read)) == placed.fake_check) {
                fake = std::move(read);
                exact = placed.exact;
                break;
            }
        }
    }
    if (!fake) {
        return std::nullopt;
    }
    if (hash_of(found) == exact) {
        return fake;
    }
    const bool has_upper = std::any_of(found.begin(), found.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool has_lower = std::any_of(found.begin(), found.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (has_upper && !has_lower) {
        return utf8::ascii_upper(*fake);
    }
    if (has_lower && !has_upper) {
        return utf8::ascii_lower(*fake);
    }
    return fake;
}

}  // namespace sanitize
