// access_control_entries: a row whose user name, name or e-mail is an e-mail address gets one
// safe address in all three.
#include <array>
#include <string>

#include "packages/data_generators/fake_email.hpp"
#include "packages/database/email_address.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {
namespace {

constexpr std::string_view COLUMNS[] = {"username", "name", "email"};

class AccessControlEntriesTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "AccessControlEntriesTable"; }
    void sanitize() override {
        trace("sanitizing...");
        FakeDataSource fake;
        for_each_entry([&](Entry& entry) {
            // All three are read and tested, also after one has passed.
            bool any = false;
            for (std::string_view column : COLUMNS) {
                any = looks_like_email(entry[column]) || any;
            }
            if (!any) {
                return;
            }
            // One address for the row: the identity stays one person. An empty value becomes
            // null, except where the schema forbids null: there it stays as it was.
            const std::string address = fake.safe_email();
            for (std::string_view column : COLUMNS) {
                if (is_empty_cell(entry[column]) && declared_not_null(column)) {
                    continue;
                }
                rules::replace_cell(replaced(), entry, column,
                                    is_empty_cell(entry[column]) ? CellValue{} : CellValue(address));
            }
            write_back(entry);
        });
    }
};

}  // namespace

const RuleDeclaration tables::ACCESS_CONTROL_ENTRIES{
    "access_control_entries", "AccessControlEntriesTable", COLUMNS, {}, &make_rule<AccessControlEntriesTable>};

}  // namespace sanitize
