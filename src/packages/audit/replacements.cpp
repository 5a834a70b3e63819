/*
 * Keys each fake by its original in ASCII small letters, so spellings that differ only in case
 * share one entry, made by the first. That first spelling is kept only as a hash, enough to
 * recognise it again.
 */
#include "packages/audit/replacements.hpp"

#include <algorithm>
#include <functional>

#include "support/utf8.hpp"

namespace sanitize::audit {

void Replacements::remember(std::string_view original, std::string_view fake) {
    m_by_folded.try_emplace(utf8::ascii_lower(original),
                            Entry{std::string(fake), std::hash<std::string_view>{}(original)});
}

std::optional<std::string> Replacements::fake_for(std::string_view found) const {
    const auto it = m_by_folded.find(utf8::ascii_lower(found));
    if (it == m_by_folded.end()) {
        return std::nullopt;
    }
    const Entry& entry = it->second;
    if (std::hash<std::string_view>{}(found) == entry.exact_hash) {
        return entry.fake;
    }
    // With "Acme" remembered as "Zeta", "ACME" gives "ZETA", "acme" gives "zeta", and the mixed
    // "aCMe" gives "Zeta" as stored.
    const bool has_upper = std::any_of(found.begin(), found.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool has_lower = std::any_of(found.begin(), found.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (has_upper && !has_lower) {
        return utf8::ascii_upper(entry.fake);
    }
    if (has_lower && !has_upper) {
        return utf8::ascii_lower(entry.fake);
    }
    return entry.fake;
}

}  // namespace sanitize::audit
