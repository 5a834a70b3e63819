#include <array>
#include <string>

#include "packages/database/email_address.hpp"
#include "packages/database/table.hpp"
#include "packages/database/tables/rule_support.hpp"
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
        rules::replace_cell(entry, "email", CellValue(fake.safe_email()));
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
            rules::replace_cell(entry, column, is_empty_cell(entry[column]) ? CellValue{} : CellValue(address));
        }
        write_back(entry);
    });
}

}  // namespace sanitize
