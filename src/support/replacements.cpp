#include "support/replacements.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

constexpr std::size_t BLOCK = std::size_t{1} << 20;

std::uint64_t hash_of(std::string_view text) {
    return std::hash<std::string_view>{}(text);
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

const Replacements::Slot& Replacements::slot_at(std::uint32_t number) const {
    return m_slot_chunks[(number - 1) / SLOT_CHUNK][(number - 1) % SLOT_CHUNK];
}

namespace {

// Where a look-up in an index of `size` entries starts: the top half of the hash scaled to the
// size, so that the index need not be a power of two.
std::size_t start_of(std::uint64_t folded, std::size_t size) {
    return static_cast<std::size_t>(((folded >> 32) * size) >> 32);
}

}  // namespace

std::uint32_t Replacements::find(std::uint64_t folded) const {
    if (m_index.empty()) {
        return 0;
    }
    const std::size_t size = m_index.size();
    for (std::size_t i = start_of(folded, size);; i = i + 1 == size ? 0 : i + 1) {
        if (m_index[i] == 0 || slot_at(m_index[i]).folded() == folded) {
            return m_index[i];
        }
    }
}

void Replacements::place(std::uint64_t folded, std::uint32_t number) {
    const std::size_t size = m_index.size();
    std::size_t i = start_of(folded, size);
    while (m_index[i] != 0) {
        i = i + 1 == size ? 0 : i + 1;
    }
    m_index[i] = number;
}

void Replacements::grow() {
    constexpr std::size_t FIRST_SLOTS = 1024;
    // Half as large again, not twice: from under half to seven tenths full, an original costs
    // 5.7 to 8.6 bytes of index, not up to 11.4. The index is made again from the slots: the
    // old one goes first, so that the two are never held at once.
    const std::size_t size = m_index.empty() ? FIRST_SLOTS : m_index.size() + m_index.size() / 2;
    m_index = std::vector<std::uint32_t>();
    m_index.resize(size, 0);
    for (std::size_t n = 1; n <= m_count; ++n) {
        place(slot_at(static_cast<std::uint32_t>(n)).folded(), static_cast<std::uint32_t>(n));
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
    for (const Placed& placed : bucket) {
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
    if (find(folded) != 0) {
        return;
    }
    bool placed = false;
    visit_placed(folded, [&](const Place&, std::uint32_t) { return placed = true; });
    if (placed) {
        return;
    }
    // At most seven tenths full, so that a look-up stays short.
    if ((m_count + 1) * 10 > m_index.size() * 7) {
        grow();
    }
    Slot slot;
    slot.folded_low = static_cast<std::uint32_t>(folded);
    slot.folded_high = static_cast<std::uint32_t>(folded >> 32);
    slot.length = static_cast<std::uint32_t>(fake.size());
    store_fake(fake, slot);
    slot.block_and_marks |= letter_cases(original) << CASES_SHIFT;
    if (m_count % SLOT_CHUNK == 0) {
        m_slot_chunks.push_back(std::make_unique<Slot[]>(SLOT_CHUNK));
    }
    m_slot_chunks.back()[m_count % SLOT_CHUNK] = slot;
    ++m_count;
    place(folded, static_cast<std::uint32_t>(m_count));
}

void Replacements::store_fake(std::string_view fake, Slot& slot) {
    // A fake that many originals share (the one local address of many hosts) is stored once,
    // when it was one of the last stored.
    constexpr std::size_t SHARED_LENGTH = 64;
    constexpr std::size_t RECENT_FAKES = 4096;
    RecentFake* recent = nullptr;
    if (!fake.empty() && fake.size() <= SHARED_LENGTH) {
        if (m_recent_fakes.empty()) {
            m_recent_fakes.resize(RECENT_FAKES);
        }
        recent = &m_recent_fakes[std::hash<std::string_view>{}(fake) % RECENT_FAKES];
        if (recent->length == fake.size() &&
            std::memcmp(m_blocks[recent->block].get() + recent->offset, fake.data(), fake.size()) == 0) {
            slot.block_and_marks = recent->block;
            slot.offset = recent->offset;
            return;
        }
    }
    if (fake.size() > BLOCK) {
        // A block of its own; the next fake opens a new block.
        m_blocks.push_back(std::make_unique<char[]>(fake.size()));
        m_used = BLOCK;
    } else if (m_blocks.empty() || m_used + fake.size() > BLOCK) {
        m_blocks.push_back(std::make_unique<char[]>(BLOCK));
        m_used = 0;
    }
    if (m_blocks.size() > BLOCK_MASK) {
        throw ValueError("too many fakes to keep: more than " + std::to_string(BLOCK_MASK) + " blocks of them");
    }
    slot.block_and_marks = static_cast<std::uint32_t>(m_blocks.size() - 1);
    slot.offset = fake.size() > BLOCK ? 0 : static_cast<std::uint32_t>(m_used);
    if (!fake.empty()) {
        std::memcpy(m_blocks.back().get() + slot.offset, fake.data(), fake.size());
    }
    if (fake.size() <= BLOCK) {
        m_used += fake.size();
    }
    if (recent != nullptr) {
        *recent = RecentFake{slot.block_and_marks, slot.offset, static_cast<std::uint32_t>(fake.size())};
    }
}

std::string_view Replacements::fake_of(const Slot& slot) const {
    return std::string_view(m_blocks[slot.block()].get() + slot.offset, slot.length);
}

bool Replacements::remember_at(std::string_view original, const Place& place) {
    constexpr std::int64_t ROWS = std::int64_t{1} << 39;
    if (place.row < -ROWS || place.row >= ROWS || place.spot > 0x3F) {
        return false;
    }
    const std::uint64_t folded = folded_hash(original);
    if (find(folded) != 0) {
        return true;  // a fake was kept for it before
    }
    const std::uint64_t rest = (static_cast<std::uint64_t>(place.row) & ((std::uint64_t{1} << 40) - 1)) << 8 |
                               std::uint64_t{place.spot} << 2 | letter_cases(original);
    if (m_places_out) {
        write_placed(folded, rest);
    } else {
        add_placed(folded, rest);
    }
    return true;
}

void Replacements::add_placed(std::uint64_t folded, std::uint64_t rest) {
    if (m_placed_buckets.empty()) {
        m_placed_buckets.resize(std::size_t{1} << PLACED_BUCKET_BITS);
    }
    const std::uint64_t tag = folded & TAG_MASK;
    Placed placed;
    placed.words[0] = static_cast<std::uint32_t>(tag);
    placed.words[1] = static_cast<std::uint32_t>(tag >> 32) | static_cast<std::uint32_t>(rest << 16);
    placed.words[2] = static_cast<std::uint32_t>(rest >> 16);
    m_placed_buckets[folded >> (64 - PLACED_BUCKET_BITS)].push_back(placed);
    ++m_placed;
}

namespace {
std::string_view words_as_bytes(const std::vector<std::uint64_t>& words) {
    return {reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint64_t)};
}
}  // namespace

void Replacements::keep_places_in(const std::filesystem::path& path) {
    m_places_path = path;
    // Raises with the system's reason when it cannot be made.
    m_places_out = std::make_unique<platform::OutputFile>(path, platform::FileAccess::OwnerOnly);
}

void Replacements::write_placed(std::uint64_t folded, std::uint64_t rest) {
    constexpr std::size_t BUFFERED = std::size_t{3} << 13;
    m_places_buffer.push_back(folded);
    m_places_buffer.push_back(rest);
    m_places_buffer.push_back(m_count);
    ++m_placed_in_file;
    if (m_places_buffer.size() >= BUFFERED) {
        m_places_out->write_all(words_as_bytes(m_places_buffer));
        m_places_buffer.clear();
    }
}

void Replacements::close_places() {
    if (!m_places_out) {
        return;
    }
    std::unique_ptr<platform::OutputFile> out = std::move(m_places_out);
    std::vector<std::uint64_t> rest = std::exchange(m_places_buffer, std::vector<std::uint64_t>());
    out->write_all(words_as_bytes(rest));
    out->close();
}

void Replacements::load_places() const {
    std::lock_guard<std::mutex> lock(m_load_mutex);
    if (m_places_loaded || m_placed_in_file == 0 || m_places_out) {
        return;
    }
    m_places_loaded = true;
    // Only a const look-up asks for them; what it reads is what was remembered before.
    auto& self = const_cast<Replacements&>(*this);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    // Read twice: once to size each bucket to what it gets, so that millions of places take
    // no more than their twelve bytes each, and once to fill them.
    const auto read_records = [this](const auto& visit) {
        std::ifstream in(platform::long_form(m_places_path), std::ios::binary);
        std::vector<std::uint64_t> words(std::size_t{3} << 13);
        std::size_t left = m_placed_in_file;
        while (left > 0 && in) {
            const std::size_t records = std::min(left, words.size() / 3);
            in.read(reinterpret_cast<char*>(words.data()),
                    static_cast<std::streamsize>(records * 3 * sizeof(std::uint64_t)));
            const auto got = static_cast<std::size_t>(in.gcount()) / (3 * sizeof(std::uint64_t));
            for (std::size_t r = 0; r < got; ++r) {
                visit(words[3 * r], words[3 * r + 1], words[3 * r + 2]);
            }
            left -= got;
            if (got == 0) {
                break;
            }
        }
        if (left > 0) {
            throw FileSystemError("cannot read '" + m_places_path.string() + "': it holds less than was written to it");
        }
    };
    std::vector<std::uint32_t> counts(std::size_t{1} << PLACED_BUCKET_BITS, 0);
    read_records(
        [&](std::uint64_t folded, std::uint64_t, std::uint64_t) { ++counts[folded >> (64 - PLACED_BUCKET_BITS)]; });
    self.m_placed_buckets.resize(counts.size());
    for (std::size_t b = 0; b < counts.size(); ++b) {
        self.m_placed_buckets[b].reserve(self.m_placed_buckets[b].size() + counts[b]);
    }
    counts = std::vector<std::uint32_t>();
    read_records([&](std::uint64_t folded, std::uint64_t rest, std::uint64_t slots_before) {
        // A fake kept before it wins; one kept after it gives way, as remember() would have
        // ignored it had the place been in memory.
        if (const std::uint32_t number = find(folded); number != 0) {
            if (number <= slots_before) {
                return;
            }
            self.m_slot_chunks[(number - 1) / SLOT_CHUNK][(number - 1) % SLOT_CHUNK].block_and_marks |= SUPERSEDED;
        }
        self.add_placed(folded, rest);
    });
}

std::optional<std::string> Replacements::fake_for(std::string_view found) const {
    const std::uint64_t folded = folded_hash(found);
    const std::uint32_t found_cases = letter_cases(found);
    std::optional<std::string> fake;
    // Whether the original was found as it was: its hash, or for one remembered with its
    // place, its letter cases (an original that folds to the found text and holds capitals
    // alone or small letters alone, as the found text does, is that text).
    bool as_it_was = false;
    if (m_placed_in_file != 0 && m_reader) {
        load_places();
    }
    const std::uint32_t number = find(folded);
    const Slot* slot = number == 0 ? nullptr : &slot_at(number);
    if (slot != nullptr && slot->superseded()) {
        slot = nullptr;
    }
    if (slot != nullptr) {
        fake = std::string(fake_of(*slot));
        as_it_was = slot->cases() == found_cases;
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
