#pragma once
// Values that were replaced, each with the first fake written for it, so that a copy of an
// original found elsewhere can be given the same fake: one value, one fake.
//
// Millions of them may be kept, so each costs little: a slot of the hash of the original in
// small letters, its letter cases and where its fake lies in blocks of fakes; or, for a fake
// that stands where its owner can read it again, part of the first hash and that place alone.
// Originals themselves are never kept.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform.hpp"

namespace sanitize {

class Replacements {
public:
    // Where a fake stands, for an original remembered without it: a spot that the owner
    // numbers (what holds the fake, and how it is spelled from what is held there) and a row.
    struct Place {
        std::uint16_t spot = 0;
        std::int64_t row = 0;
    };
    // The fake at a place, spelled as it was remembered; nothing when it cannot be read.
    using PlaceReader = std::function<std::optional<std::string>(const Place&)>;

    // Keeps the first fake of an original; later ones for the same original are ignored.
    void remember(std::string_view original, std::string_view fake);
    // The same for a fake that stands at `place` and is read from there when it is asked for:
    // twelve bytes for the original, none for the fake. False, and nothing kept, for a place
    // that does not fit in them (a row beyond 40 bits, more than 64 spots).
    bool remember_at(std::string_view original, const Place& place);
    // How the fakes of remember_at() are read, from when they are asked for on.
    void read_places_with(PlaceReader reader) { m_reader = std::move(reader); }
    // Millions of places need not be held while nothing asks for them: from now on they are
    // written to `path` (an empty file of the caller's) as they are remembered, and read back
    // into memory when the first fake is asked for. The file is left to the caller.
    void keep_places_in(const std::filesystem::path& path);
    // No more places come: what is written reaches the file, which is closed.
    void close_places();
    // The fake for an original as it was found, without regard to ASCII letter case: as written
    // where the original was found as it was, in capitals or in small letters where it was
    // found all in one case otherwise. Nothing for a value never replaced.
    std::optional<std::string> fake_for(std::string_view found) const;
    bool empty() const { return m_count == 0 && m_placed == 0 && m_placed_in_file == 0; }

private:
    // Five 32-bit words, so that millions of them cost twenty bytes each: the folded hash, the
    // block of the fake with the marks in its top bits, and where the fake lies in the block.
    // Of the original's letter case only whether it holds capitals and small letters is kept:
    // an original that folds to the found text and holds the same of them is either that text
    // or holds both, and then the fake is written as it was either way.
    struct Slot {
        std::uint32_t folded_low = 0;
        std::uint32_t folded_high = 0;
        std::uint32_t block_and_marks = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;

        std::uint64_t folded() const { return std::uint64_t{folded_high} << 32 | folded_low; }
        std::uint32_t block() const { return block_and_marks & BLOCK_MASK; }
        std::uint32_t cases() const { return block_and_marks >> CASES_SHIFT & 3; }
        bool superseded() const { return (block_and_marks & SUPERSEDED) != 0; }
    };
    // A fake that an original placed before it takes over; and the letter cases, in two bits.
    static constexpr std::uint32_t SUPERSEDED = std::uint32_t{1} << 31;
    static constexpr unsigned CASES_SHIFT = 29;
    static constexpr std::uint32_t BLOCK_MASK = (std::uint32_t{1} << CASES_SHIFT) - 1;
    // An original remembered with its place, in three words: 48 bits of its folded hash (the
    // bucket holds the top bits), then its row (40 bits), its spot (6 bits) and whether it
    // holds capitals and small letters, which is all a look-up needs of its letter case.
    // Appended to the bucket of its folded hash, so that the first of a bucket to match is the
    // first remembered.
    struct Placed {
        std::uint32_t words[3] = {0, 0, 0};
    };
    // Sized to what it holds when the places are read from their file.
    using PlacedBucket = std::vector<Placed>;
    static constexpr unsigned PLACED_BUCKET_BITS = 14;
    // The first original remembered with a place whose folded hash is `folded`; nothing when
    // none is.
    template <typename Visit>
    void visit_placed(std::uint64_t folded, Visit&& visit) const;
    // The number of the slot whose folded hash is `folded` (from 1); 0 for none.
    std::uint32_t find(std::uint64_t folded) const;
    void add_placed(std::uint64_t folded, std::uint64_t rest);
    void write_placed(std::uint64_t folded, std::uint64_t rest);
    // Reads the places written to the file into memory, once.
    void load_places() const;
    const Slot& slot_at(std::uint32_t number) const;
    void place(std::uint64_t folded, std::uint32_t number);
    void grow();
    std::string_view fake_of(const Slot& slot) const;
    // Where the fake's bytes lie, in the slot.
    void store_fake(std::string_view fake, Slot& slot);

    // The slots in the order remembered, in chunks that growing never moves, and an index of
    // their numbers (from 1; 0 is free) by folded hash: a table of whole slots at seven tenths
    // full would cost twice as much, and three times while it grows.
    static constexpr std::size_t SLOT_CHUNK = std::size_t{1} << 16;
    std::vector<std::unique_ptr<Slot[]>> m_slot_chunks;
    std::vector<std::uint32_t> m_index;
    std::size_t m_count = 0;
    // The fakes, one after another in blocks; a fake longer than a block has one of its own.
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = 0;  // bytes used in the last block
    // Short fakes stored last, one to a slot chosen by their hash; length 0 is an empty slot.
    struct RecentFake {
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    std::vector<RecentFake> m_recent_fakes;
    // Originals whose fakes are read from their places; made when the first is remembered.
    std::vector<PlacedBucket> m_placed_buckets;
    std::size_t m_placed = 0;
    PlaceReader m_reader;
    // Places written to a file: three 64-bit words each (folded hash, rest, and how many slots
    // were filled before it, which tells a fake remembered before the place from one after).
    std::filesystem::path m_places_path;
    std::unique_ptr<platform::OutputFile> m_places_out;
    std::vector<std::uint64_t> m_places_buffer;
    std::size_t m_placed_in_file = 0;
    mutable bool m_places_loaded = false;
    mutable std::mutex m_load_mutex;
};

}  // namespace sanitize
