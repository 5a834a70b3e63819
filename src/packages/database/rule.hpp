#pragma once
// A rule's declaration: the table it owns, the columns it writes and the JSON members that any
// branch of it writes. The registry, the check that a table still has those columns, the leak
// audit's "written by a rule" and the rules a user adds all read this one declaration. Beside
// it, the interface through which a rule takes what the run made for it ahead.
#include <memory>
#include <span>
#include <string_view>

#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/replaced_values.hpp"

namespace sanitize {

class Cursor;
class Table;
struct CatalogueRow;

// A JSON member of a column that a rule writes, as a JSON Pointer (RFC 6901) in which a
// token "*" stands for every element of an array: "/bindInterfaces/*/address".
struct MemberWrite {
    std::string_view column;
    std::string_view pointer;
};

// What the rules of one table list take from the run, each when it is made.
class RuleSupplies {
public:
    virtual ~RuleSupplies() = default;
    // Where the rules tell what they replaced.
    virtual ReplacedValues& replaced() = 0;
    // The folder secrets made ahead for the rows of table transfers; empty when none were.
    virtual std::unique_ptr<FolderSecretSupply> take_folder_secrets() { return nullptr; }
    // Called by the rule that took the folder secrets once it is done with them: the cores
    // that made them are free.
    virtual void folder_secrets_done() {}
    // The certificate pairs made ahead for the rows of `table` that hold certificates; empty
    // when none are made ahead (the rule makes each when it needs it).
    virtual std::shared_ptr<CertificatePairSupply> certificate_pairs(const Table& table);

    // Nothing made ahead, and replaced values told to nobody.
    static RuleSupplies& none();
};

struct RuleDeclaration {
    using Make = std::unique_ptr<Table> (*)(const CatalogueRow&, Cursor&, RuleSupplies&);

    std::string_view table;
    // The class name, which the rule's trace line shows.
    std::string_view kind;
    // The columns the rule writes; none for a kind that changes nothing. A table that lacks
    // one keeps that column's values: the rule's writes to it are dropped, as an entry drops
    // every write to a name that is not its column.
    std::span<const std::string_view> columns;
    // The JSON members that any branch of the rule writes, in columns it writes.
    std::span<const MemberWrite> members;
    Make make;
    // The columns the rule reads beside its id and those it writes. A scan of the table
    // leaves out a column that SQLite computes on each read (a virtual generated column)
    // unless the rule reads it.
    std::span<const std::string_view> reads = {};
};

// The maker of a declaration: a table object of `Kind`, which takes (row, cursor, supplies).
template <typename Kind>
std::unique_ptr<Table> make_rule(const CatalogueRow& row, Cursor& cursor, RuleSupplies& supplies) {
    return std::make_unique<Kind>(row, cursor, supplies);
}

}  // namespace sanitize
