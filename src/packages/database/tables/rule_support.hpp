#pragma once
// What the sanitizing rules share: reading a JSON cell and writing one back.
#include <string>

#include "packages/database/entry.hpp"
#include "support/json.hpp"

namespace sanitize::rules {

// Parses a cell as JSON: text as UTF-8 JSON text, a blob as JSON bytes whose encoding is
// recognised from its first bytes. A null or a number is a TypeError.
json::Value parse_json_cell(const CellValue& cell, std::string_view column);
// Parses a cell whose JSON value must be an object.
json::Value parse_json_object_cell(const CellValue& cell, std::string_view column);
// Tells the leak audit that a rule replaced `original` with `replacement`. Only text and
// blob values are searched for; the replacement is told also when there was no original.
void note_replaced(const CellValue& original, const CellValue& replacement);
// The same for a JSON member; only a string original is searched for.
void note_replaced(const json::Value& original, const json::Value& replacement);
// Tells the leak audit of another spelling of a value the rule replaced, in which other
// tables may hold it though the rule never wrote it so, with the fake in that spelling.
void note_other_spelling(std::string_view original, std::string_view fake);
// Sets a column of the entry to `replacement` and tells the leak audit what it held (a row
// without the column held nothing, and keeps not having it).
void replace_cell(Entry& entry, std::string_view column, CellValue replacement);
// The value written back: always a text cell in the tool's JSON style.
inline CellValue json_cell(const json::Value& value) {
    return json::dump(value);
}

}  // namespace sanitize::rules
