#include <array>
#include <string>

#include "packages/database/table.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/email_pattern.hpp"
#include "support/fake_email.hpp"

namespace sanitize {
namespace {

bool looks_like_email(const CellValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text != nullptr && matches_email(*text);
}

}  // namespace

void NotificationDestinationsTable::sanitize() {
    trace("sanitizing...");
    FakeDataSource fake;
    for_each_entry([&](Entry& entry) {
        if (!looks_like_email(entry["email"])) {
            return;
        }
        CellValue address(fake.safe_email());
        rules::note_replaced(entry["email"], address);
        entry.set("email", std::move(address));
        write_back(entry);
    });
}

void AccessControlEntriesTable::sanitize() {
    trace("sanitizing...");
    FakeDataSource fake;
    constexpr std::array<std::string_view, 3> columns{"username", "name", "email"};
    for_each_entry([&](Entry& entry) {
        // All three are read and tested, also after one has passed.
        bool any = false;
        for (std::string_view column : columns) {
            any = looks_like_email(entry[column]) || any;
        }
        if (!any) {
            return;
        }
        // One address for the row: the identity stays one person. An empty value becomes
        // null, except where the schema forbids null: there it stays as it was.
        const std::string address = fake.safe_email();
        for (std::string_view column : columns) {
            if (is_empty_cell(entry[column]) && declared_not_null(column)) {
                continue;
            }
            CellValue fresh = is_empty_cell(entry[column]) ? CellValue{} : CellValue(address);
            rules::note_replaced(entry[column], fresh);
            entry.set(column, std::move(fresh));
        }
        write_back(entry);
    });
}

}  // namespace sanitize
