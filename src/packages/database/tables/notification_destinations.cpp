// notification_destinations: an e-mail address becomes a safe one.
#include "packages/data_generators/fake_email.hpp"
#include "packages/database/email_address.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {
namespace {

// Walks the rows and gives each one whose "email" passes looks_like_email() a fake address of its
// own, drawn from a single source that lives for the whole walk. Rows that fail the test are left
// before anything is set or written.
class NotificationDestinationsTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "NotificationDestinationsTable"; }
    void sanitize() override {
        trace("sanitizing...");
        FakeDataSource fake;
        for_each_entry([&](Entry& entry) {
            if (!looks_like_email(entry["email"])) {
                return;
            }
            // replace_cell() is also given the record of replaced values; the changed entry then
            // goes to write_back(), which is called only on this path.
            rules::replace_cell(replaced(), entry, "email", CellValue(fake.safe_email()));
            write_back(entry);
        });
    }
};

constexpr std::string_view COLUMNS[] = {"email"};

}  // namespace

const RuleDeclaration tables::NOTIFICATION_DESTINATIONS{"notification_destinations",
                                                        "NotificationDestinationsTable",
                                                        COLUMNS,
                                                        {},
                                                        &make_rule<NotificationDestinationsTable>};

}  // namespace sanitize
