/*
 * Compares cells and keeps one row whose cells are read and assigned by column name. Names and
 * values are parallel lists, so a position found among the names is used directly in the values.
 * Before an assignment overwrites a cell, same_cell compares the old value with the new one, and
 * the result feeds the record of differing columns that the row hands on beside its values.
 * Positions 0 to 63 are kept as bits of a 64-bit mask, higher ones in a list.
 */
#include "packages/database/entry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/errors.hpp"

namespace sanitize {

bool is_empty_cell(const CellValue& v) {
    if (is_null(v)) {
        return true;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return *i == 0;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        // Negative zero compares equal to 0.0 and so counts as empty too; NaN does not.
        return *d == 0.0;
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        return s->empty();
    }
    return std::get<Blob>(v).bytes.empty();
}

namespace {
// An integer and a real are equal only when the real is exactly that integer.
bool int_equals_real(std::int64_t i, double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) {
        return false;
    }
    // 2^63 is exactly representable; every integral double below it in magnitude fits.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return false;
    }
    // Compared as integers, because converting `i` to double could round it: 9007199254740993
    // would become 9007199254740992.0 and seem equal to that real.
    return static_cast<std::int64_t>(d) == i;
}
}  // namespace

bool cells_equal(const CellValue& a, const CellValue& b) {
    if (const auto* ai = std::get_if<std::int64_t>(&a)) {
        if (const auto* bi = std::get_if<std::int64_t>(&b)) {
            return *ai == *bi;
        }
        if (const auto* bd = std::get_if<double>(&b)) {
            return int_equals_real(*ai, *bd);
        }
        return false;
    }
    if (const auto* ad = std::get_if<double>(&a)) {
        if (const auto* bi = std::get_if<std::int64_t>(&b)) {
            return int_equals_real(*bi, *ad);
        }
        if (const auto* bd = std::get_if<double>(&b)) {
            return *ad == *bd;
        }
        return false;
    }
    // `a` is null, text or blob here. The variant's own comparison checks the alternative first,
    // so a number in `b` gives false.
    return a == b;
}

bool same_cell(const CellValue& a, const CellValue& b) {
    // The index test separates what cells_equal joins: integer 1 and real 1.0 are equal, but
    // writing one over the other changes the storage class.
    return a.index() == b.index() && cells_equal(a, b);
}

const char* cell_kind(const CellValue& v) {
    // The case numbers follow the order of the alternatives in CellValue; reordering the variant
    // means changing this switch and the one in cell_to_string.
    switch (v.index()) {
        case 0:
            return "null";
        case 1:
            return "integer";
        case 2:
            return "real";
        case 3:
            return "text";
        default:
            return "blob";
    }
}

std::string cell_to_string(const CellValue& v) {
    switch (v.index()) {
        case 0:
            return "None";
        case 1:
            return std::to_string(std::get<std::int64_t>(v));
        case 2: {
            // The shortest text that reads back to the same double: 1.5, not 1.500000.
            char buffer[32];
            // The longest shortest form of a double has 24 characters, so the buffer suffices.
            // to_chars writes no terminator, hence the end pointer.
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(v)).ptr;
            return std::string(buffer, end);
        }
        case 3:
            return std::get<std::string>(v);
        default:
            return "<blob of " + std::to_string(std::get<Blob>(v).bytes.size()) + " bytes>";
    }
}

// The lengths are not checked: the caller must give one value per column, in column order.
Entry::Entry(Columns columns, std::vector<CellValue> values)
    : m_columns(std::move(columns)), m_values(std::move(values)) {}

// Exact, case-sensitive search; with duplicate names the first one wins, and -1 means no such
// column.
std::ptrdiff_t Entry::index_of(std::string_view column) const {
    const auto& names = *m_columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == column) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

const CellValue& Entry::operator[](std::string_view column) const {
    auto i = index_of(column);
    if (i < 0) {
        throw MissingColumnError("no column '" + std::string(column) + "'");
    }
    return m_values[static_cast<std::size_t>(i)];
}

void Entry::set(std::string_view column, CellValue value) {
    const auto i = index_of(column);
    if (i < 0) {
        return;
    }
    const auto at = static_cast<std::size_t>(i);
    CellValue& cell = m_values[at];
    // Once the cell holds another value than the one read, that value is gone: it stays
    // counted as differing.
    if (at < 64) {
        // For position 3 the bit is 8. Once it is set in m_differs the comparison is skipped,
        // since the cell no longer holds the value read.
        const std::uint64_t bit = std::uint64_t{1} << at;
        if ((m_differs & bit) == 0 && !same_cell(cell, value)) {
            m_differs |= bit;
        }
        m_changed |= bit;
    } else if (std::find(m_wide_differs.begin(), m_wide_differs.end(), at) == m_wide_differs.end() &&
               !same_cell(cell, value)) {
        // The search above keeps a position from being listed twice. m_changed needs nothing here,
        // as Fields::was_set answers true from position 64 on.
        m_wide_differs.push_back(static_cast<std::uint32_t>(at));
    }
    // Must come last: the comparisons above need the value the cell held before.
    cell = std::move(value);
}

bool Entry::has(std::string_view column) const {
    return index_of(column) >= 0;
}

std::string Entry::to_string() const {
    std::string text = "Row: ";
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += (*m_columns)[i];
        text += '=';
        text += cell_to_string(m_values[i]);
    }
    return text;
}

}  // namespace sanitize
