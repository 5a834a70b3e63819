// The decoders of encoded forms and the rewriting of a cell: any bytes, as a text cell and as a
// blob, searched for a few planted originals and rewritten with their fakes. Nothing may
// crash, the decoded origins must lie inside the text, and a rewritten cell must be searched
// clean of the originals that stood in it as they are. Any text is also taken for a replaced
// value, whose other spellings and domain are made.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "packages/audit/cell_search.hpp"
#include "packages/audit/customer_domains.hpp"
#include "packages/audit/forms/encoded_forms.hpp"
#include "packages/audit/scrub.hpp"
#include "packages/audit/spellings.hpp"

namespace {

using namespace sanitize;

struct Sets {
    audit::PatternSet originals;
    audit::PatternSet written{false};
    audit::PatternSet generated{false};
    std::unordered_set<std::string> short_written;
    Replacements replacements;

    Sets() {
        for (const auto& [original, fake] : {std::pair{"ops-team@acme-corp.com", "robin.a1b2c3d4@example.net"},
                                             std::pair{"LEAKEDTOKEN12345", "FAKE0TOKEN0ABCDEFG"},
                                             std::pair{"Zo\xc3\xab M\xc3\xbcller", "kai.zz@example.org"}}) {
            originals.add(original);
            written.add(fake);
            replacements.remember(original, fake);
        }
        originals.seal();
        written.seal();
        generated.seal();
    }
};

void check_origins(std::string_view text, const encoded::Decoded& decoded) {
    if (decoded.start > decoded.end || decoded.end > text.size()) {
        std::abort();
    }
    if (!decoded.origins.empty()) {
        if (decoded.origins.size() != decoded.bytes.size() + 1) {
            std::abort();
        }
        for (std::size_t i = 0; i < decoded.origins.size(); ++i) {
            if (decoded.origins[i] > text.size() || (i > 0 && decoded.origins[i] < decoded.origins[i - 1])) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Sets sets;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    encoded::decode_text_forms(text, true, [&](encoded::Decoded& decoded) {
        check_origins(text, decoded);
        if (encoded::is_unit_form(decoded.form) && !decoded.bytes.empty()) {
            // Writing a part again in the form of its units.
            (void)encoded::encode_like(decoded, text, decoded.origins.front(), decoded.origins.back(), "x@y.example");
        }
    });
    // Decoded around its escapes only, a unit form gives what the whole decoding gives there.
    std::vector<encoded::Decoded> whole;
    encoded::decode_text_forms(text, true, [&](encoded::Decoded& decoded) {
        if (encoded::is_unit_form(decoded.form)) {
            whole.push_back(decoded);
        }
    });
    encoded::decode_text_forms(
        text, true,
        [&](encoded::Decoded& part) {
            check_origins(text, part);
            if (!encoded::is_unit_form(part.form)) {
                return;
            }
            for (const encoded::Decoded& all : whole) {
                if (all.form != part.form) {
                    continue;
                }
                // A unit longer than the margin ("&#000...065;") may be cut where a part ends.
                bool cut = false;
                std::string there;
                for (std::size_t i = 0; i < all.bytes.size(); ++i) {
                    const std::size_t begin = all.origins[i];
                    std::size_t next = i + 1;
                    while (next < all.bytes.size() && all.origins[next] == begin) {
                        ++next;
                    }
                    const std::size_t unit_end = all.origins[next];
                    cut = cut || (begin < part.start && unit_end > part.start) ||
                          (begin < part.end && unit_end > part.end);
                    if (begin >= part.start && begin < part.end) {
                        there += all.bytes[i];
                    }
                }
                if (!cut && there != part.bytes) {
                    std::abort();
                }
            }
        },
        1100);
    encoded::decode_blob_forms(text, true, true, encoded::Limits{},
                               [&](encoded::Decoded& decoded) { check_origins(text, decoded); });

    // Any value may be a replaced one: its other spellings and its domain come out or not, and
    // no spelling is the value itself.
    for (const audit::Spelling& spelling : audit::other_spellings(text, text.substr(size / 2))) {
        if (spelling.original.size() < audit::PatternSet::MIN_LENGTH || spelling.original == text) {
            std::abort();
        }
    }
    if (const auto domain = audit::customer_domain(text);
        domain && text.find(*domain) == std::string_view::npos && domain->find('.') == std::string::npos) {
        std::abort();
    }

    const audit::Searched searched{sets.originals, sets.written, sets.short_written, sets.generated, {}, {}};
    const audit::ScrubFakes fakes = audit::fakes_of(sets.replacements);
    for (const bool is_blob : {false, true}) {
        const audit::CellRewrite rewrite = audit::rewrite_cell(searched, fakes, text, is_blob);
        if (!rewrite.changed) {
            continue;
        }
        // What stood as it is was replaced, unless a blob could not take it.
        bool left = false;
        audit::find_in_view(searched, rewrite.bytes, false, true,
                            [&](audit::Finding, std::size_t, std::size_t, bool counts) { left = left || counts; });
        if (left && rewrite.complete && !is_blob) {
            std::abort();
        }
    }
    return 0;
}
