#pragma once
// The transfers info of a folder: which job run each transfer belongs to, by the folder id it
// had before sanitizing, and its JSON form (transfers_info.json).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/database/entry.hpp"
#include "support/interned_strings.hpp"

namespace sanitize {

// A key of the transfers info: text, or bytes when the folder id was a blob (which has no
// JSON form and fails when the map is written).
struct TransfersKey {
    bool is_blob = false;
    std::string bytes;
    friend bool operator==(const TransfersKey&, const TransfersKey&) = default;
};

// Ordered map from folder-id key to job run name. Setting a present key keeps its place. A
// million transfers are kept in a few tens of megabytes: every key and every distinct name is
// stored once, in shared buffers, and a key refers to its name by number.
class TransfersInfo {
public:
    void set(const TransfersKey& key, const CellValue& value);
    // The place of `key`, appended (without a value yet) when it is new.
    std::size_t place_of(const TransfersKey& key);
    // The number of a job run name, for set_at; equal names share one number.
    std::uint32_t name_number(const CellValue& name);
    void set_at(std::size_t place, std::uint32_t name);
    // Entries of `other` in their order, by the same rule.
    void merge(TransfersInfo&& other);
    // The entries in order, as keys and values.
    std::vector<std::pair<TransfersKey, CellValue>> entries() const;
    std::size_t size() const { return m_keys.size(); }
    void shrink_to_fit();
    // The JSON text of the map in the tool's style, handed to `write` in pieces of about 64
    // kilobytes, so the whole text is never held; JsonEncodeError for a blob key or value.
    void write_json(const std::function<void(std::string_view)>& write) const;
    std::string to_json() const;

private:
    InternedStrings m_keys;               // "T" or "B" (blob), then the key's bytes
    std::vector<std::uint32_t> m_values;  // name number + 1 per key; 0 while it has none
    InternedStrings m_names;              // one kind letter, then the value's bytes
};

// The key of a folder id: its first 40 characters, upper-cased. TypeError for a null or a
// number.
TransfersKey transfers_key(const CellValue& folder_id);

}  // namespace sanitize
