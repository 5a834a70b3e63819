#pragma once
// What the audit looks for in one cell: the values the rules replaced, in any letter case, as
// they are and inside the encoded forms that real data takes (two forms deep at most), and the
// secrets the detectors recognise, in the cell and in its decoded forms.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "packages/audit/detectors.hpp"
#include "packages/audit/forms/encoded_forms.hpp"
#include "packages/audit/searcher.hpp"

namespace sanitize::audit {

// The sets a search reads; sealed, and never changed while it runs.
struct Searched {
    // Every replaced value, in each form it may take in a cell.
    const PatternSet& originals;
    // Every value the rules wrote, to tell a replaced value inside a fake from a leak...
    const PatternSet& written;
    // ...and those too short for a pattern set, in lower case.
    const std::unordered_set<std::string>& short_written;
    // What the detectors would report inside the values the rules wrote.
    const PatternSet& generated;
    // What each scrub wrote so far: neither a leak nor a secret of the customer's.
    std::vector<const PatternSet*> scrubbed;
    // What the compressed streams of one cell may inflate to.
    encoded::Limits limits = {};

    bool was_written(std::string_view text) const;
    bool was_generated(std::string_view text) const;

private:
    bool scrubbed_contains(std::string_view text) const;
};

// The forms a value was found inside, the outermost first.
struct Chain {
    static constexpr std::size_t MAX_DEPTH = 2;
    std::array<encoded::Form, MAX_DEPTH> forms{};
    std::size_t depth = 0;

    Chain inside(encoded::Form form) const;
    // ", base64-encoded", ", JSON-escaped, then gzip-compressed"; empty for none.
    std::string describe() const;
    // A number that tells chains apart (for ordering findings).
    unsigned code() const;
    bool operator==(const Chain& other) const { return code() == other.code(); }
};

// What all the streams of one cell may inflate to, together, however deep they nest: by
// default at most 64 MiB, and at most 200 times the cell's size (at least 1 MiB).
std::size_t inflate_budget(const encoded::Limits& limits, std::size_t cell_size);

// Calls on_hit(kind, position, length, counts) for everything found in one view of a cell: a
// replaced value (with `find_originals`), and what the detectors find (with `detect_all`:
// text, not raw bytes).
// `counts` is false for what is part of a value the rules wrote, which is no leak.
void find_in_view(const Searched& sets, std::string_view view, bool detect_all, bool find_originals,
                  const std::function<void(Finding, std::size_t, std::size_t, bool)>& on_hit);

// A change to one view of a cell: [start, end) becomes `text`.
struct Edit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
    // What it rewrites: each kind with the forms it was found in.
    std::vector<std::pair<Finding, Chain>> found;
    // Found in this view itself, not in a form decoded from it.
    bool direct = false;
    // A whole stream or UTF-16 text written again (which may take another length in a blob).
    bool whole_blob = false;
};

// Walks a cell and the forms decoded from it, and gives the edits that rewrite every finding
// in it. Something found in a decoded form counts only where the decoding made it: where the
// text around it was escaped, and nothing of its kind was found at the same place without
// decoding (a fake that a rule wrote, with a "+" read as a space, is no leak).
class CellWalk {
public:
    // The new text for a finding; nothing when there is none. Without it the walk only finds
    // (the edits have no text).
    using Replace = std::function<std::optional<std::string>(Finding, std::string_view)>;
    CellWalk(const Searched& sets, Replace replace) : m_sets(sets), m_replace(std::move(replace)) {}
    // The edits of a cell, in order of position, not overlapping. `rule_writes`: the cell is
    // in a column that a rule writes, so that it is likely to be one written value as a whole,
    // which holds no original and is not searched for any.
    std::vector<Edit> edits(std::string_view cell, bool is_blob, bool rule_writes = false) {
        m_budget = inflate_budget(m_sets.limits, cell.size());
        m_rule_writes = rule_writes;
        return walk(cell, 0, !is_blob);
    }
    // False once a finding had no replacement.
    bool complete() const { return m_complete; }

private:
    // Without `streams`, no compressed stream is inflated in the view: it is bytes decoded
    // from a blob by a unit form, a copy of the blob's own bytes, whose streams the blob's walk
    // reads (and charges to the cell's budget) once.
    std::vector<Edit> walk(std::string_view view, std::size_t depth, bool is_text, bool streams = true);
    // One view's steps of the walk.
    class View;
    const Searched& m_sets;
    Replace m_replace;
    bool m_complete = true;
    // Bytes that streams of the cell may still inflate to.
    std::size_t m_budget = 0;
    bool m_rule_writes = false;
};

// The cell with the edits made (in order, not overlapping).
std::string apply_cell_edits(std::string_view cell, const std::vector<Edit>& edits);

// Calls on_finding(kind, chain) once for each kind and chain of forms found in a cell.
void search_cell(const Searched& sets, std::string_view cell, bool is_blob, bool rule_writes,
                 const std::function<void(Finding, const Chain&)>& on_finding);

}  // namespace sanitize::audit
