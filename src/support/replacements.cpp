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

namespace {

constexpr std::uint64_t TAG_MASK = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t HAS_UPPER = 1;
constexpr std::uint32_t HAS_LOWER = 2;

std::uint32_t letter_cases(std::string_view text) {
    std::uint32_t cases = 0;
    for (const char c : text) {
        cases |= c >= 'A' && c <= 'Z' ? HAS_UPPER : c >= 'a' && c <= 'z' ? HAS_LOWER : 0;
    }
    return cases;
}

}  // namespace

template <typename Visit>
void Replacements::visit_placed(std::uint64_t folded, Visit&& visit) const {
    if (m_placed_buckets.empty()) {
        return;
    }
    const PlacedBucket& bucket = m_placed_buckets[folded >> (64 - PLACED_BUCKET_BITS)];
    const std::uint64_t tag = folded & TAG_MASK;
    for (std::uint32_t i = 0; i < bucket.count; ++i) {
        const Placed& placed = bucket.chunks[i / PLACED_CHUNK][i % PLACED_CHUNK];
        if ((placed.words[0] | std::uint64_t{placed.words[1] & 0xFFFF} << 32) != tag) {
            continue;
        }
        const std::uint64_t rest = placed.words[1] >> 16 | std::uint64_t{placed.words[2]} << 16;
        // The row, signed, in the top 40 of these 48 bits.
        const auto row = static_cast<std::int64_t>(rest << 16) >> 24;
        if (visit(Place{static_cast<std::uint16_t>(rest >> 2 & 0x3F), row}, static_cast<std::uint32_t>(rest & 3))) {
            return;
        }
    }
}

void Replacements::remember(std::string_view original, std::string_view fake) {
    const std::uint64_t folded = folded_hash(original);
    if (find(folded) != nullptr) {
        return;
    }
    bool placed = false;
    visit_placed(folded, [&](const Place&, std::uint32_t) { return placed = true; });
    if (placed) {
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

bool Replacements::remember_at(std::string_view original, const Place& place) {
    constexpr std::int64_t ROWS = std::int64_t{1} << 39;
    if (place.row < -ROWS || place.row >= ROWS || place.spot > 0x3F) {
        return false;
    }
    const std::uint64_t folded = folded_hash(original);
    if (find(folded) != nullptr) {
        return true;  // a fake was kept for it before
    }
    if (m_placed_buckets.empty()) {
        m_placed_buckets.resize(std::size_t{1} << PLACED_BUCKET_BITS);
    }
    const std::uint64_t tag = folded & TAG_MASK;
    const std::uint64_t rest = (static_cast<std::uint64_t>(place.row) & ((std::uint64_t{1} << 40) - 1)) << 8 |
                               std::uint64_t{place.spot} << 2 | letter_cases(original);
    Placed placed;
    placed.words[0] = static_cast<std::uint32_t>(tag);
    placed.words[1] = static_cast<std::uint32_t>(tag >> 32) | static_cast<std::uint32_t>(rest << 16);
    placed.words[2] = static_cast<std::uint32_t>(rest >> 16);
    PlacedBucket& bucket = m_placed_buckets[folded >> (64 - PLACED_BUCKET_BITS)];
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
    const std::uint32_t found_cases = letter_cases(found);
    std::optional<std::string> fake;
    // Whether the original was found as it was: its hash, or for one remembered with its
    // place, its letter cases (an original that folds to the found text and holds capitals
    // alone or small letters alone, as the found text does, is that text).
    bool as_it_was = false;
    if (const Slot* slot = find(folded)) {
        fake = std::string(fake_of(*slot));
        as_it_was = hash_of(found) == slot->exact;
    } else if (m_reader) {
        visit_placed(folded, [&](const Place& place, std::uint32_t cases) {
            fake = m_reader(place);
            as_it_was = cases == found_cases;
            return fake.has_value();
        });
    }
    if (!fake) {
        return std::nullopt;
    }
    if (as_it_was) {
        return fake;
    }
    const bool has_upper = (found_cases & HAS_UPPER) != 0;
    const bool has_lower = (found_cases & HAS_LOWER) != 0;
    if (has_upper && !has_lower) {
        return utf8::ascii_upper(*fake);
    }
    if (has_lower && !has_upper) {
        return utf8::ascii_lower(*fake);
    }
    return fake;
}

}  // namespace sanitize
