#include "packages/database/tables/rule_support.hpp"

#include "support/errors.hpp"

namespace sanitize::rules {

json::Value parse_json_cell(const CellValue& cell, std::string_view column) {
    if (const auto* text = std::get_if<std::string>(&cell)) {
        return json::parse(*text);
    }
    if (const auto* blob = std::get_if<Blob>(&cell)) {
        return json::parse_bytes(blob->bytes.data(), blob->bytes.size());
    }
    throw TypeError("column '" + std::string(column) + "' holds " + cell_kind(cell) + ", not JSON text");
}

std::string_view bytes_of(const CellValue& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) {
        return *text;
    }
    if (const auto* blob = std::get_if<Blob>(&cell)) {
        return std::string_view(reinterpret_cast<const char*>(blob->bytes.data()), blob->bytes.size());
    }
    return {};
}

void note_replaced(ReplacedValues& replaced, const CellValue& original, const CellValue& replacement) {
    replaced.note_replaced(bytes_of(original), bytes_of(replacement));
}

void replace_cell(ReplacedValues& replaced, Entry& entry, std::string_view column, CellValue replacement) {
    note_replaced(replaced, entry.has(column) ? entry[column] : CellValue{}, replacement);
    entry.set(column, std::move(replacement));
}

void note_replaced(ReplacedValues& replaced, const json::Value& original, const json::Value& replacement) {
    replaced.note_replaced(original.is_string() ? std::string_view(original.as_string()) : std::string_view(),
                           replacement.is_string() ? std::string_view(replacement.as_string()) : std::string_view());
}

json::Value parse_json_object_cell(const CellValue& cell, std::string_view column) {
    json::Value value = parse_json_cell(cell, column);
    if (!value.is_object()) {
        throw TypeError("column '" + std::string(column) + "' holds a JSON " + value.type_name() + ", not an object");
    }
    return value;
}

}  // namespace sanitize::rules
