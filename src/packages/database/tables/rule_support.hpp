#pragma once
// What the sanitizing rules share: reading a JSON cell and writing one back, and telling what
// they replaced.
#include <string>
#include <string_view>

#include "packages/database/entry.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/replaced_values.hpp"
#include "support/json.hpp"

namespace sanitize::rules {

// Parses a cell as JSON: text as UTF-8 JSON text, a blob as JSON bytes whose encoding is
// recognised from its first bytes. A null or a number is a TypeError.
json::Value parse_json_cell(const CellValue& cell, std::string_view column);
// Parses a cell whose JSON value must be an object.
json::Value parse_json_object_cell(const CellValue& cell, std::string_view column);
// Tells that a rule replaced `original` with `replacement`. Only text and blob values are
// searched for; the replacement is told also when there was no original.
void note_replaced(ReplacedValues& replaced, const CellValue& original, const CellValue& replacement);
// The same for a JSON member; only a string original is searched for.
void note_replaced(ReplacedValues& replaced, const json::Value& original, const json::Value& replacement);
// Sets a column of the entry to `replacement` and tells what it held (a row without the
// column held nothing, and keeps not having it).
void replace_cell(ReplacedValues& replaced, Entry& entry, std::string_view column, CellValue replacement);
// The bytes of a text or blob cell; nothing for any other value.
std::string_view bytes_of(const CellValue& cell);
// The value written back: always a text cell in the tool's JSON style.
inline CellValue json_cell(const json::Value& value) {
    return json::dump(value);
}

// Every row gets a new value in one column, whatever it held before.
template <typename MakeValue>
void replace_column(Table& table, ReplacedValues& replaced, std::string_view column, MakeValue&& make) {
    table.for_each_entry([&](Entry& entry) {
        replace_cell(replaced, entry, column, make());
        table.write_back(entry);
    });
}

// A kind whose rule gives every row a new value, made by `make`, in the one column it
// declares.
template <const char* Kind, const RuleDeclaration& Rule, CellValue (*Make)()>
class ColumnReplacingTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return Kind; }
    void sanitize() override {
        trace("sanitizing...");
        replace_column(*this, replaced(), Rule.columns.front(), Make);
    }
};

}  // namespace sanitize::rules
