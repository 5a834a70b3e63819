// web_hooks: every URL becomes a local address and port.
#include <string>

#include "packages/data_generators/network.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {
namespace {

class WebHooksTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "WebHooksTable"; }
    void sanitize() override {
        trace("sanitizing...");
        rules::replace_column(*this, replaced(), "url", [] {
            std::string url = "http://" + generate_local_ipv4_address();
            url += ':' + std::to_string(generate_random_port()) + '/';
            return CellValue(std::move(url));
        });
    }
};

constexpr std::string_view COLUMNS[] = {"url"};

}  // namespace

const RuleDeclaration tables::WEB_HOOKS{"web_hooks", "WebHooksTable", COLUMNS, {}, &make_rule<WebHooksTable>};

}  // namespace sanitize
