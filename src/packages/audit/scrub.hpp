#pragma once
// Rewriting what the audit found, in the copy, before it is sealed. A replaced value becomes
// the fake the rules wrote for it, in the form it was found in (percent-encoded, base64, hex,
// JSON-escaped, UTF-16, compressed, in capitals...); an e-mail address no rule replaced becomes
// a fake one, the same for the same address everywhere in the source folder; a private key a
// new key of its type; the user name and password of a URL, and the text of a JSON member named as a
// secret, random texts of the same length and kinds of characters.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/cell_search.hpp"
#include "support/replacements.hpp"

namespace sanitize::audit {

// A cell's new bytes, and the kinds of finding rewritten in it.
struct CellRewrite {
    bool changed = false;
    std::string bytes;
    std::vector<Finding> kinds;
    // False when a finding could not be rewritten (a blob that is no text, where the fake has
    // another length); the rest is rewritten all the same.
    bool complete = true;
};

// Receives every text a scrub writes for a finding (before it is encoded in a form).
using ScrubbedSink = std::function<void(std::string_view)>;
// The fake for what a finding found, as it was found; nothing where it cannot be given one.
using ScrubFakes = std::function<std::optional<std::string>(Finding kind, std::string_view found)>;

// A new fake for a finding of a secret no rule replaced (an e-mail address takes the one the
// source folder gives it); nothing for a replaced value, whose fake only its store knows.
std::optional<std::string> scrub_fake(Finding kind, std::string_view found);
// The fakes of a store alone, and scrub_fake() for the rest (tests).
ScrubFakes fakes_of(const Replacements& replacements);

// Rewrites the findings of one cell (text, or a blob).
CellRewrite rewrite_cell(const Searched& sets, const ScrubFakes& fakes, std::string_view cell, bool is_blob,
                         const ScrubbedSink& scrubbed = nullptr);

struct ScrubOutcome {
    // Cells rewritten, by table, column and kind of finding.
    std::map<std::tuple<std::string, std::string, Finding>, std::size_t> scrubbed;
    // Cells in which something could not be rewritten, by table and column.
    std::map<std::pair<std::string, std::string>, std::size_t> incomplete;
};

// Rewrites every finding in the listed cells of the committed copy at `path`, which nothing
// else has open, in one transaction. A full-text table's rows are rewritten through the
// virtual table, whose index is then built anew. Logs one INFO line per table, column and
// kind, and one WARNING per table and column where a cell could not be rewritten.
ScrubOutcome scrub_cells(const std::string& path, const std::vector<CellAddress>& cells, const Searched& sets,
                         const ScrubFakes& fakes, const ScrubbedSink& scrubbed = nullptr);

}  // namespace sanitize::audit
