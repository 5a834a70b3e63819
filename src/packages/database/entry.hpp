#pragma once
// Cell values and entries: one row of a table as an ordered map from column name to value.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/errors.hpp"

namespace sanitize {

// An entry read by a column name it lacks.
SANITIZE_DEFINE_ERROR(MissingColumnError);

struct Blob {
    std::vector<unsigned char> bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// A value as SQLite stores it: null, integer, real, text (UTF-8) or blob. A value is written
// back with the storage class it was read with.
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline bool is_null(const CellValue& v) {
    return std::holds_alternative<std::monostate>(v);
}
inline bool is_text(const CellValue& v) {
    return std::holds_alternative<std::string>(v);
}
inline bool is_blob(const CellValue& v) {
    return std::holds_alternative<Blob>(v);
}
inline bool is_number(const CellValue& v) {
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
}
// Null, the empty text, a number equal to 0 or an empty blob.
bool is_empty_cell(const CellValue& v);
// Values compared as stored: numbers by numeric value (an integer equals a real of the same
// value, exactly), texts and blobs by content, a number never equals a text, null only null.
bool cells_equal(const CellValue& a, const CellValue& b);
// Whether writing `b` over `a` leaves the cell as it was: the same storage class, and equal.
bool same_cell(const CellValue& a, const CellValue& b);
// Storage class name for messages ("null", "integer", "real", "text", "blob").
const char* cell_kind(const CellValue& v);
// A short rendering for the text form of an entry.
std::string cell_to_string(const CellValue& v);

// The ordered column names of one result, shared by all its entries.
using Columns = std::shared_ptr<const std::vector<std::string>>;

// The columns and values of an entry, in column order, as `update` takes them, with the
// columns that were set since the row was read: bit i for column i; a column from the 65th
// on counts as set. Beside them, the columns whose value is no longer the one read, for the
// count of changed cells: bit i for column i, the columns from the 65th on listed.
struct Fields {
    const std::vector<std::string>& names;
    const std::vector<CellValue>& values;
    std::uint64_t changed = ~std::uint64_t{0};
    std::uint64_t differs = 0;
    const std::vector<std::uint32_t>* wide_differs = nullptr;

    bool was_set(std::size_t column) const { return column >= 64 || (changed >> column & 1) != 0; }
};

class Entry {
public:
    Entry(Columns columns, std::vector<CellValue> values);

    // MissingColumnError when the row has no such column.
    const CellValue& operator[](std::string_view column) const;
    // Write-through assignment; a name that is not a column is silently ignored. The column
    // counts as set, even to the value it held, and as differing from the value read once it
    // was set to another value (also when a later set gives it back the value read).
    void set(std::string_view column, CellValue value);
    bool has(std::string_view column) const;
    Fields fields() const { return Fields{*m_columns, m_values, m_changed, m_differs, &m_wide_differs}; }
    const std::vector<std::string>& columns() const { return *m_columns; }
    const std::vector<CellValue>& values() const { return m_values; }
    // "Row: <column>=<value>, ..."
    std::string to_string() const;

private:
    std::ptrdiff_t index_of(std::string_view column) const;

    Columns m_columns;
    std::vector<CellValue> m_values;
    std::uint64_t m_changed = 0;
    std::uint64_t m_differs = 0;
    std::vector<std::uint32_t> m_wide_differs;
};

}  // namespace sanitize
