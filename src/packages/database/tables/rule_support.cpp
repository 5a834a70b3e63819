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

json::Value parse_json_object_cell(const CellValue& cell, std::string_view column) {
    json::Value value = parse_json_cell(cell, column);
    if (!value.is_object()) {
        throw TypeError("column '" + std::string(column) + "' holds a JSON " + value.type_name() + ", not an object");
    }
    return value;
}

}  // namespace sanitize::rules
