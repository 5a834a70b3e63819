#include "packages/audit/replacements.hpp"

#include <algorithm>
#include <functional>

namespace sanitize::audit {
namespace {

std::string with_case(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - ('a' - 'A'));
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

}  // namespace

void Replacements::remember(std::string_view original, std::string_view fake) {
    m_by_folded.try_emplace(with_case(original, false),
                            Entry{std::string(fake), std::hash<std::string_view>{}(original)});
}

std::optional<std::string> Replacements::fake_for(std::string_view found) const {
    const auto it = m_by_folded.find(with_case(found, false));
    if (it == m_by_folded.end()) {
        return std::nullopt;
    }
    const Entry& entry = it->second;
    if (std::hash<std::string_view>{}(found) == entry.exact_hash) {
        return entry.fake;
    }
    const bool has_upper = std::any_of(found.begin(), found.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool has_lower = std::any_of(found.begin(), found.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (has_upper && !has_lower) {
        return with_case(entry.fake, true);
    }
    if (has_lower && !has_upper) {
        return with_case(entry.fake, false);
    }
    return entry.fake;
}

}  // namespace sanitize::audit
