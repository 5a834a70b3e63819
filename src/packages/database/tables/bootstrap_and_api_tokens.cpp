// bootstrap_tokens and api_tokens: every token is replaced by a new one.
#include "packages/data_generators/token.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {
namespace {

// Two tables share one rule template, rules::ColumnReplacingTable, and differ only in the kind
// name and the declaration given to it. The names are arrays with static storage because a string
// literal cannot be a template argument.
constexpr char BOOTSTRAP_KIND[] = "BootstrapTokensTable";
constexpr char API_KIND[] = "ApiTokensTable";
constexpr std::string_view COLUMNS[] = {"token"};

CellValue new_token() {
    return generate_token();
}

}  // namespace

// The declaration is named inside its own initialiser, as the template's argument.
const RuleDeclaration tables::BOOTSTRAP_TOKENS{
    "bootstrap_tokens",
    BOOTSTRAP_KIND,
    COLUMNS,
    {},
    &make_rule<rules::ColumnReplacingTable<BOOTSTRAP_KIND, tables::BOOTSTRAP_TOKENS, &new_token>>};

const RuleDeclaration tables::API_TOKENS{
    "api_tokens",
    API_KIND,
    COLUMNS,
    {},
    &make_rule<rules::ColumnReplacingTable<API_KIND, tables::API_TOKENS, &new_token>>};

}  // namespace sanitize
