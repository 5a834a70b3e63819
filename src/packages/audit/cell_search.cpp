#include "packages/audit/cell_search.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "support/utf8.hpp"

namespace sanitize::audit {
namespace {

bool is_delimiter(char c) {
    switch (c) {
        case '"':
        case '\'':
        case ';':
        case ',':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '[':
        case ']':
        case '{':
        case '}':
        case '\\':
            return true;
        default:
            return false;
    }
}

// Below this many bytes a replaced value is a word that ordinary text may hold ("backup",
// "10.0.0.5"): it counts only where it stands alone.
constexpr std::size_t SHORT_VALUE_LENGTH = 12;

// A letter or digit, or a byte of a character outside ASCII: part of a word.
bool is_word_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte >= 0x80;
}

bool is_letter_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte >= 0x80;
}

// Whether a replaced value found at [at, at + length) of the view counts as a finding. A long
// one counts anywhere. A short one made of letters only counts as the whole view (a cell, or
// what a cell decodes to) or a whole JSON string; any other short one as a whole token, with
// no letter or digit on either side. A match inside a word is never one.
bool stands_alone(std::string_view view, std::size_t at, std::size_t length) {
    if (length >= SHORT_VALUE_LENGTH) {
        return true;
    }
    const std::string_view hit = view.substr(at, length);
    const std::size_t end = at + length;
    if (std::all_of(hit.begin(), hit.end(), is_letter_byte)) {
        return (at == 0 && end == view.size()) ||
               (at > 0 && view[at - 1] == '"' && end < view.size() && view[end] == '"');
    }
    return (at == 0 || !is_word_byte(view[at - 1])) && (end == view.size() || !is_word_byte(view[end]));
}

// Runs of printable ASCII (and white space) shorter than this hold nothing the detectors find.
constexpr std::size_t MIN_PRINTABLE_RUN = 6;

// Calls on_run(start, end) for every run of printable ASCII characters, tabs and line breaks of
// at least MIN_PRINTABLE_RUN bytes.
template <typename OnRun>
void for_each_printable_run(std::string_view bytes, OnRun&& on_run) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        const auto c = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
        if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (i - start >= MIN_PRINTABLE_RUN) {
            on_run(start, i);
        }
        start = i + 1;
    }
}

// A replaced value found at [at, at + length) is part of a value a rule wrote (a fake address
// that happens to begin with an original one) when the whole view, the token around it or the
// quoted string around it is one.
bool inside_written(const Searched& sets, std::string_view text, std::size_t at, std::size_t length) {
    std::size_t left = at;
    std::size_t right = at + length;
    while (left > 0 && at - left < PatternSet::MAX_LENGTH && !is_delimiter(text[left - 1])) {
        --left;
    }
    while (right < text.size() && right - at < PatternSet::MAX_LENGTH && !is_delimiter(text[right])) {
        ++right;
    }
    if (sets.was_written(text.substr(left, right - left))) {
        return true;
    }
    // The quoted string around it, looked for no farther than a value a rule wrote can reach:
    // a cell without quotation marks costs no whole pass per finding.
    const std::size_t window_start = at > PatternSet::MAX_LENGTH ? at - PatternSet::MAX_LENGTH : 0;
    const std::string_view before = text.substr(window_start, at - window_start);
    const std::string_view after = text.substr(at + length, PatternSet::MAX_LENGTH);
    const std::size_t quote_left = before.rfind('"');
    const std::size_t quote_right = after.find('"');
    if (quote_left == std::string_view::npos || quote_right == std::string_view::npos) {
        return false;
    }
    const std::size_t open = window_start + quote_left;
    const std::size_t close = at + length + quote_right;
    return sets.was_written(text.substr(open + 1, close - open - 1));
}

// Where in the text the units end that decoded byte `end` (exclusive) falls after.
std::size_t origin_end(const encoded::Decoded& decoded, std::size_t end) {
    const auto& origins = decoded.origins;
    while (end > 0 && end < decoded.bytes.size() && origins[end] == origins[end - 1]) {
        ++end;
    }
    return origins[end];
}

// Stretches of a view that do not overlap, by where they begin: whether a new one overlaps
// any of them costs a logarithm of their number, so that a cell with many findings stays
// linear.
class Taken {
public:
    bool overlaps(std::size_t start, std::size_t end) const {
        auto after = m_by_start.lower_bound(end);
        if (after == m_by_start.begin()) {
            return false;
        }
        --after;  // the last stretch that begins before `end`
        return after->second > start;
    }
    void take(std::size_t start, std::size_t end) { m_by_start.emplace(start, std::max(end, start + 1)); }
    // The stretches that overlap [start, end), by where they begin.
    std::vector<std::pair<std::size_t, std::size_t>> overlapping(std::size_t start, std::size_t end) const {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        auto it = m_by_start.lower_bound(end);
        while (it != m_by_start.begin()) {
            --it;
            if (it->second > start) {
                found.emplace_back(*it);
            } else if (it->first < start) {
                // Stretches do not overlap each other: one that ends before `start` has no
                // overlapping one before it.
                break;
            }
        }
        std::reverse(found.begin(), found.end());
        return found;
    }
    void give_back(std::size_t start) { m_by_start.erase(start); }

private:
    std::map<std::size_t, std::size_t> m_by_start;
};

// Stretches of one kind that may overlap each other, asked whether any overlaps a given
// one: sorted by beginning, with the farthest end up to each.
class Stretches {
public:
    void add(std::size_t start, std::size_t end) { m_stretches.emplace_back(start, end); }
    void seal() {
        std::sort(m_stretches.begin(), m_stretches.end());
        m_farthest.resize(m_stretches.size());
        std::size_t farthest = 0;
        for (std::size_t i = 0; i < m_stretches.size(); ++i) {
            farthest = std::max(farthest, m_stretches[i].second);
            m_farthest[i] = farthest;
        }
    }
    bool overlaps(std::size_t start, std::size_t end) const {
        const auto before_end =
            std::lower_bound(m_stretches.begin(), m_stretches.end(), std::make_pair(end, std::size_t{0}));
        const auto count = static_cast<std::size_t>(before_end - m_stretches.begin());
        return count > 0 && m_farthest[count - 1] > start;
    }

private:
    std::vector<std::pair<std::size_t, std::size_t>> m_stretches;
    std::vector<std::size_t> m_farthest;
};

std::string apply_edits(std::string_view text, const std::vector<Edit>& edits) {
    std::string out;
    std::size_t at = 0;
    for (const Edit& edit : edits) {
        out.append(text, at, edit.start - at);
        out += edit.text;
        at = edit.end;
    }
    out.append(text, at, std::string_view::npos);
    return out;
}

constexpr std::size_t FINDING_KINDS = static_cast<std::size_t>(Finding::Unsearched) + 1;

}  // namespace

bool may_be_utf16(std::string_view bytes) {
    if (bytes.size() < 2 * PatternSet::MIN_LENGTH) {
        return false;
    }
    const auto zeros = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    return zeros * 4 >= bytes.size();
}

// A text this large has its unit forms decoded and searched only around their escapes, with a
// margin that holds the longest value looked for, whatever a detector finds across an escape
// (an address, a URL, a JSON member's name and text), and the line of base64 that tells a
// soft line break from padding; smaller ones whole.
constexpr std::size_t WHOLE_VIEW_LIMIT = std::size_t{256} << 10;
constexpr std::size_t MIN_MARGIN = 2048;

std::size_t unit_form_margin(const Searched& sets, std::size_t view_size) {
    if (view_size <= WHOLE_VIEW_LIMIT) {
        return 0;
    }
    return std::max({MIN_MARGIN, sets.originals.longest(), sets.generated.longest()});
}

bool holds_utf16(std::string_view text) {
    // No text cell holds a zero byte but one that was written from UTF-16.
    return std::memchr(text.data(), '\0', text.size()) != nullptr && may_be_utf16(text);
}

bool Searched::scrubbed_contains(std::string_view text) const {
    return std::any_of(scrubbed.begin(), scrubbed.end(), [&](const PatternSet* set) { return set->contains(text); });
}

bool Searched::was_written(std::string_view text) const {
    if (text.size() < PatternSet::MIN_LENGTH) {
        return !text.empty() && !short_written.empty() && short_written.contains(utf8::ascii_lower(text));
    }
    return written.contains(text) || scrubbed_contains(text);
}

bool Searched::was_generated(std::string_view text) const {
    return generated.contains(text) || scrubbed_contains(text);
}

Chain Chain::inside(encoded::Form form) const {
    Chain deeper = *this;
    if (deeper.depth < MAX_DEPTH) {
        deeper.forms[deeper.depth++] = form;
    }
    return deeper;
}

std::string Chain::describe() const {
    // The innermost form was applied first: "JSON-escaped, then gzip-compressed".
    std::string text;
    for (std::size_t i = depth; i-- > 0;) {
        text += i + 1 == depth ? ", " : ", then ";
        text += encoded::describe(forms[i]);
    }
    return text;
}

// Each form of a chain is one digit of base 16 (0 for none).
static_assert(encoded::FORM_COUNT < 16, "Chain::code packs a form in four bits");

unsigned Chain::code() const {
    unsigned value = 0;
    for (std::size_t i = 0; i < depth; ++i) {
        value = value * 16 + static_cast<unsigned>(forms[i]) + 1;
    }
    return value;
}

std::size_t inflate_budget(const encoded::Limits& limits, std::size_t cell_size) {
    return limits.allowed(cell_size);
}

void find_in_view(const Searched& sets, std::string_view view, bool detect_all, bool find_originals,
                  const std::function<void(Finding, std::size_t, std::size_t, bool)>& on_hit) {
    bool view_checked = false;
    bool view_is_written = false;
    if (find_originals) {
        sets.originals.find(view, [&](std::size_t at, std::size_t length) {
            if (!stands_alone(view, at, length)) {
                return;
            }
            if (!view_checked) {
                view_checked = true;
                view_is_written = sets.written.contains(view);
            }
            on_hit(Finding::ReplacedValue, at, length, !view_is_written && !inside_written(sets, view, at, length));
        });
    }
    if (!detect_all) {
        return;
    }
    // The closures capture one pointer each, so that handing them on allocates nothing.
    struct Context {
        const Searched& sets;
        std::string_view view;
        const std::function<void(Finding, std::size_t, std::size_t, bool)>& on_hit;
    } context{sets, view, on_hit};
    const Context* c = &context;
    if (may_hold_detectable(view)) {
        detect(view, [c](Finding kind, std::size_t at, std::size_t length) {
            c->on_hit(kind, at, length, !c->sets.was_generated(c->view.substr(at, length)));
        });
    }
    if (view.find('"') != std::string_view::npos) {
        detect_secret_members(view, [c](Finding kind, std::size_t at, std::size_t length) {
            c->on_hit(kind, at, length, !c->sets.was_written(c->view.substr(at, length)));
        });
    }
}

// One view's part of the walk over a cell: what the search of the view itself found and took,
// then what each form decoded from it holds, walked as a view of its own one level deeper.
class CellWalk::View {
public:
    View(CellWalk& walk, std::string_view view, std::size_t depth, bool is_text, bool streams)
        : m_walk(walk), m_view(view), m_depth(depth), m_is_text(is_text), m_streams(streams) {}

    std::vector<Edit> run() {
        // Such a cell is looked at by the detectors only, which find what the rule left inside it.
        const bool skip_originals = m_depth == 0 && m_walk.m_rule_writes && cell_was_written();
        find_direct(!skip_originals);
        take_direct_hits();
        if (m_depth >= Chain::MAX_DEPTH || skip_originals) {
            return std::move(m_edits);
        }
        for (Stretches& stretches : m_shadows) {
            stretches.seal();
        }
        decode_forms();
        m_edits.insert(m_edits.end(), std::make_move_iterator(m_decoded_edits.begin()),
                       std::make_move_iterator(m_decoded_edits.end()));
        std::sort(m_edits.begin(), m_edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
        return std::move(m_edits);
    }

private:
    struct Hit {
        Finding kind;
        std::size_t at;
        std::size_t length;
    };

    // A whole cell that a rule wrote holds no original in any form; asked at once in a column
    // that a rule writes, elsewhere only of a cell in whose forms something was found.
    bool cell_was_written() {
        if (m_written == Written::Unknown) {
            m_written = m_depth == 0 && m_walk.m_sets.written.contains_likely(m_view) ? Written::Yes : Written::No;
        }
        return m_written == Written::Yes;
    }

    // Everything the view's own search finds, counted or not, goes to the shadows by kind: a
    // decoded form's finding at the same place is no finding of its own.
    void find_direct(bool find_originals) {
        find_in_view(m_walk.m_sets, m_view, m_is_text, find_originals,
                     [&](Finding kind, std::size_t at, std::size_t length, bool counts) {
                         // A replaced value found here may still give way to a longer one that
                         // a decoded form holds around it (a URL's host in front of its escaped
                         // path).
                         if (!counts || kind != Finding::ReplacedValue) {
                             m_shadows[static_cast<std::size_t>(kind)].add(at, at + length);
                         }
                         if (counts) {
                             m_hits.push_back(Hit{kind, at, length});
                         }
                     });
        if (!m_is_text && m_depth == 0) {
            // A blob that is no whole text (a binary header, say) may still hold texts: the
            // detectors read each run of printable characters in it.
            for_each_printable_run(m_view, [&](std::size_t start, std::size_t end) {
                find_in_view(m_walk.m_sets, m_view.substr(start, end - start), true, false,
                             [&](Finding kind, std::size_t at, std::size_t length, bool counts) {
                                 m_shadows[static_cast<std::size_t>(kind)].add(start + at, start + at + length);
                                 if (counts) {
                                     m_hits.push_back(Hit{kind, start + at, length});
                                 }
                             });
            });
        }
    }

    // The earliest first, of two at one place the longer, and of two alike a value that a rule
    // replaced first: it takes the rule's own fake, so an address that a rule replaced has that
    // one fake wherever it stands, never the detector's.
    void take_direct_hits() {
        std::sort(m_hits.begin(), m_hits.end(), [](const Hit& a, const Hit& b) {
            if (a.at != b.at) {
                return a.at < b.at;
            }
            if (a.length != b.length) {
                return a.length > b.length;
            }
            return a.kind < b.kind;
        });
        for (const Hit& hit : m_hits) {
            if (m_taken.overlaps(hit.at, hit.at + hit.length)) {
                continue;
            }
            Edit edit{hit.at, hit.at + hit.length, {}, {{hit.kind, Chain{}}}, true, false};
            if (m_walk.m_replace) {
                std::optional<std::string> text = m_walk.m_replace(hit.kind, m_view.substr(hit.at, hit.length));
                if (!text) {
                    m_walk.m_complete = false;
                    continue;
                }
                edit.text = std::move(*text);
            }
            m_taken.take(edit.start, edit.end);
            m_edits.push_back(std::move(edit));
        }
    }

    bool shadowed(const Edit& inner, std::size_t start, std::size_t end) const {
        return std::any_of(inner.found.begin(), inner.found.end(), [&](const auto& found) {
            return m_shadows[static_cast<std::size_t>(found.first)].overlaps(start, end);
        });
    }

    // The chains of what an edit found, one form further out.
    static void inside(Edit& edit, encoded::Form form) {
        for (auto& [kind, chain] : edit.found) {
            Chain outer = Chain{}.inside(form);
            for (std::size_t i = 0; i < chain.depth && outer.depth < Chain::MAX_DEPTH; ++i) {
                outer = outer.inside(chain.forms[i]);
            }
            chain = outer;
        }
    }

    std::vector<Edit>::iterator edit_at(std::size_t start) {
        return std::find_if(m_edits.begin(), m_edits.end(), [&](const Edit& e) { return e.start == start; });
    }

    // A value found in a decoded form takes the place of the shorter replaced values found in
    // this view inside it (a part of the value in another spelling), when nothing else stands
    // there.
    bool take_over(std::size_t start, std::size_t end) {
        const auto overlapping = m_taken.overlapping(start, end);
        const auto part_of_it = [&](const std::pair<std::size_t, std::size_t>& stretch) {
            if (stretch.first < start || stretch.second > end || stretch.second - stretch.first >= end - start) {
                return false;
            }
            const auto edit = edit_at(stretch.first);
            return edit != m_edits.end() && edit->direct && edit->found.size() == 1 &&
                   edit->found.front().first == Finding::ReplacedValue;
        };
        if (overlapping.empty() || !std::all_of(overlapping.begin(), overlapping.end(), part_of_it)) {
            return false;
        }
        for (const auto& stretch : overlapping) {
            m_taken.give_back(stretch.first);
            m_edits.erase(edit_at(stretch.first));
        }
        return true;
    }

    // Walks a form decoded from the view, and takes what it found there.
    void nested(encoded::Decoded& decoded) {
        const bool text = encoded::reads_as_text(decoded.bytes);
        // Bytes that are not text are searched for replaced values only, and looked into as a
        // stream or UTF-16: most decoded runs (words, paths, digests taken for base64 or
        // hexadecimal) are none of these and need no walk.
        if (!text && !m_walk.m_sets.originals.may_occur_in(decoded.bytes) && !encoded::begins_stream(decoded.bytes) &&
            (m_depth + 1 >= Chain::MAX_DEPTH || !may_be_utf16(decoded.bytes))) {
            return;
        }
        std::vector<Edit> inner =
            m_walk.walk(decoded.bytes, m_depth + 1, text, m_is_text || !encoded::is_unit_form(decoded.form));
        if (inner.empty() || cell_was_written()) {
            return;
        }
        if (encoded::is_unit_form(decoded.form)) {
            take_unit_form_edits(decoded, inner);
        } else {
            take_whole_form_edit(decoded, inner);
        }
    }

    // A unit form is rewritten where each finding stands, each unit encoded as it was.
    void take_unit_form_edits(const encoded::Decoded& decoded, std::vector<Edit>& inner) {
        for (Edit& edit : inner) {
            const std::size_t start = decoded.origins[edit.start];
            const std::size_t end = origin_end(decoded, edit.end);
            // Found where nothing was escaped: the search of the view itself saw it.
            if (edit.direct && m_view.substr(start, end - start) ==
                                   std::string_view(decoded.bytes).substr(edit.start, edit.end - edit.start)) {
                continue;
            }
            // Only a replaced value found whole in the decoded form takes the place of the
            // parts of it found here.
            const bool whole_value = std::all_of(edit.found.begin(), edit.found.end(), [](const auto& found) {
                return found.first == Finding::ReplacedValue;
            });
            if (shadowed(edit, start, end) ||
                (m_taken.overlaps(start, end) && !(whole_value && take_over(start, end)))) {
                continue;
            }
            m_taken.take(start, end);
            inside(edit, decoded.form);
            Edit outer{start, end, {}, std::move(edit.found), false, false};
            if (m_walk.m_replace) {
                outer.text = encoded::encode_like(decoded, m_view, start, end, edit.text);
            }
            m_decoded_edits.push_back(std::move(outer));
        }
    }

    // Any other form is rewritten whole: decoded, edited, encoded again.
    void take_whole_form_edit(const encoded::Decoded& decoded, std::vector<Edit>& inner) {
        std::vector<Edit> kept;
        for (Edit& edit : inner) {
            if (!shadowed(edit, decoded.start, decoded.end)) {
                kept.push_back(std::move(edit));
            }
        }
        if (kept.empty() || m_taken.overlaps(decoded.start, decoded.end)) {
            return;
        }
        // UTF-16 that does not read back whole (a lone surrogate) cannot be written again as
        // it was.
        if ((decoded.form == encoded::Form::ZipEntry ||
             (decoded.form == encoded::Form::Utf16 && decoded.bytes.find('\xFF') != std::string::npos)) &&
            m_walk.m_replace) {
            // The archive holds the entry's size and checksum: found, never rewritten.
            m_walk.m_complete = false;
            return;
        }
        m_taken.take(decoded.start, decoded.end);
        Edit outer{decoded.start, decoded.end, {}, {}, false, false};
        // A stream at the start of the blob is rewritten whole; one after other bytes only as
        // other such edits are (a header before it may hold its length).
        outer.whole_blob =
            ((decoded.form == encoded::Form::Zlib || decoded.form == encoded::Form::Gzip) && decoded.start == 0) ||
            (decoded.form == encoded::Form::Utf16 && decoded.start == 0 && decoded.end == m_view.size() &&
             decoded.bytes.find('\xFF') == std::string::npos);
        for (Edit& edit : kept) {
            inside(edit, decoded.form);
            outer.found.insert(outer.found.end(), edit.found.begin(), edit.found.end());
        }
        if (m_walk.m_replace) {
            outer.text = encoded::encode_like(decoded, m_view, 0, 0, apply_edits(decoded.bytes, kept));
        }
        m_decoded_edits.push_back(std::move(outer));
    }

    // A form found in a blob; a stream is charged to the cell's budget of inflated bytes.
    void blob_form(encoded::Decoded& decoded) {
        if (decoded.form != encoded::Form::Zlib && decoded.form != encoded::Form::Gzip &&
            decoded.form != encoded::Form::ZipEntry) {
            nested(decoded);
            return;
        }
        m_walk.m_budget -= std::min(m_walk.m_budget, decoded.bytes.size());
        if (!decoded.truncated) {
            nested(decoded);
            return;
        }
        // What the limits cut off was not searched: a finding of its own. A rewrite would lose
        // that part, so none is made.
        if (m_walk.m_replace) {
            m_walk.m_complete = false;
            return;
        }
        m_decoded_edits.push_back(Edit{decoded.start, decoded.end, {}, {{Finding::Unsearched, Chain{}}}, false, false});
        nested(decoded);
    }

    // Every form the view holds, each walked in turn.
    void decode_forms() {
        // Handed on by reference: a closure this large would be allocated for each call.
        const std::function<void(encoded::Decoded&)> on_decoded = [this](encoded::Decoded& decoded) {
            nested(decoded);
        };
        if (m_is_text || m_depth == 0) {
            encoded::decode_text_forms(m_view, true, on_decoded, unit_form_margin(m_walk.m_sets, m_view.size()));
        }
        // UTF-16 is looked for in blobs, and in decoded bytes that may be it.
        encoded::Limits limits;
        limits.max_inflated = m_walk.m_budget;
        limits.max_ratio = 0;
        limits.streams = m_streams;
        encoded::decode_blob_forms(m_view, m_depth == 0 ? !m_is_text || holds_utf16(m_view) : may_be_utf16(m_view),
                                   !m_is_text, limits, [this](encoded::Decoded& decoded) { blob_form(decoded); });
    }

    CellWalk& m_walk;
    std::string_view m_view;
    std::size_t m_depth;
    bool m_is_text;
    bool m_streams;
    std::vector<Edit> m_edits;
    Taken m_taken;
    std::array<Stretches, FINDING_KINDS> m_shadows;
    std::vector<Hit> m_hits;
    enum class Written { Unknown, Yes, No } m_written = Written::Unknown;
    std::vector<Edit> m_decoded_edits;
};

std::vector<Edit> CellWalk::walk(std::string_view view, std::size_t depth, bool is_text, bool streams) {
    return View(*this, view, depth, is_text, streams).run();
}

std::string apply_cell_edits(std::string_view cell, const std::vector<Edit>& edits) {
    return apply_edits(cell, edits);
}

void search_cell(const Searched& sets, std::string_view cell, bool is_blob, bool rule_writes,
                 const std::function<void(Finding, const Chain&)>& on_finding) {
    CellWalk walk(sets, nullptr);
    std::vector<std::pair<Finding, unsigned>> reported;
    for (const Edit& edit : walk.edits(cell, is_blob, rule_writes)) {
        for (const auto& [kind, chain] : edit.found) {
            const auto key = std::make_pair(kind, chain.code());
            if (std::find(reported.begin(), reported.end(), key) == reported.end()) {
                reported.push_back(key);
                on_finding(kind, chain);
            }
        }
    }
}

}  // namespace sanitize::audit
