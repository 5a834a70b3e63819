// web_hooks: every URL becomes a local address and port.
#include <string>

#include "packages/data_generators/network.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {
namespace {

constexpr char KIND[] = "WebHooksTable";
constexpr std::string_view COLUMNS[] = {"url"};

CellValue new_url() {
    std::string url = "http://" + generate_local_ipv4_address();
    // The function takes no argument, so nothing of the old cell reaches the result: host and port
    // come from the generators at each call, and the path is a bare "/".
    url += ':' + std::to_string(generate_random_port()) + '/';
    return url;
}

}  // namespace

const RuleDeclaration tables::WEB_HOOKS{
    "web_hooks", KIND, COLUMNS, {}, &make_rule<rules::ColumnReplacingTable<KIND, tables::WEB_HOOKS, &new_url>>};

}  // namespace sanitize
