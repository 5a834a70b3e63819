// api_tokens: every token is replaced by a new one.
#include "packages/data_generators/token.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {
namespace {

// Has rules::replace_column do the row work for the one column that COLUMNS declares, handing it
// this rule, the record of replaced values and a token maker.
class ApiTokensTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "ApiTokensTable"; }
    void sanitize() override {
        trace("sanitizing...");
        // A callable rather than one finished token: each call draws a new one.
        rules::replace_column(*this, replaced(), "token", [] { return CellValue(generate_token()); });
    }
};

constexpr std::string_view COLUMNS[] = {"token"};

}  // namespace

const RuleDeclaration tables::API_TOKENS{"api_tokens", "ApiTokensTable", COLUMNS, {}, &make_rule<ApiTokensTable>};

}  // namespace sanitize
