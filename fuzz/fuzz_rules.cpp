// The rules file's reader and checker on any text: it accepts the file or refuses it with a
// RulesFileError that names a line and column, never crashes or hangs; what it accepts names
// only known kinds and valid member paths.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/user_rules/rules_file.hpp"
#include "support/json_pointer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sanitize::user_rules;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const RulesFile file = parse_rules(text, "fuzz.yaml");
        for (const TableRules& table : file.tables) {
            for (const ColumnRule& column : table.columns) {
                if (!column.kind && column.members.empty()) {
                    std::abort();
                }
                for (const MemberRule& member : column.members) {
                    if (sanitize::json_pointer::parse(member.pointer) != member.tokens || member.tokens.empty()) {
                        std::abort();
                    }
                }
            }
        }
    } catch (const RulesFileError& error) {
        if (std::string(error.what()).rfind("fuzz.yaml:", 0) != 0) {
            std::abort();
        }
    }
    return 0;
}
