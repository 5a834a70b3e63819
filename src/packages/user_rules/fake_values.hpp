#pragma once
// The fake a rule of the rules file writes for one text value, by its kind.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packages/user_rules/rules_file.hpp"

namespace sanitize::user_rules {

// The fake that a store holds for an original, where it holds one.
using KnownFake = std::function<std::optional<std::string>(std::string_view original)>;

// The fake of `original` for a kind that replaces values (every kind but keep, null and
// empty, which are not values of their own): the same shape as the original, as the kind
// says. A host inside it (of an address, each address of a list, a URL) whose fake `known`
// holds takes that fake in its place.
std::string fake_value(Kind kind, std::string_view original, const KnownFake& known = nullptr);

// A port from 1024 to 65535.
std::int64_t fake_port();

}  // namespace sanitize::user_rules
