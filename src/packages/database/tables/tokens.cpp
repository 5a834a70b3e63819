/*
 * Overwrites a single column in each row of three tables: a token in two of them, a url in the
 * third. Each rule hands replace_column a lambda that is called once per row, so every row gets
 * its own draw.
 */
#include <string>

#include "packages/data_generators/network.hpp"
#include "packages/data_generators/token.hpp"
#include "packages/database/table.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {
namespace {

// Every row gets a new value in one column, whatever it held before.
template <typename MakeValue>
void replace_column(Table& table, std::string_view column, MakeValue&& make) {
    table.for_each_entry([&](Entry& entry) {
        rules::replace_cell(entry, column, make());
        table.write_back(entry);
    });
}

}  // namespace

void BootstrapTokensTable::sanitize() {
    trace("sanitizing...");
    replace_column(*this, "token", [] { return CellValue(generate_token()); });
}

void ApiTokensTable::sanitize() {
    trace("sanitizing...");
    replace_column(*this, "token", [] { return CellValue(generate_token()); });
}

void WebHooksTable::sanitize() {
    trace("sanitizing...");
    replace_column(*this, "url", [] {
        std::string url = "http://" + generate_local_ipv4_address();
        url += ':' + std::to_string(generate_random_port()) + '/';
        return CellValue(std::move(url));
    });
}

}  // namespace sanitize
