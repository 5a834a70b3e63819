#pragma once
// JSON Pointers (RFC 6901), and the patterns made of them in which a reference token "*"
// stands for every element of an array: "/bindInterfaces/*/address".
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace sanitize::json_pointer {

// The reference tokens of a pointer, unescaped ("~1" is "/", "~0" is "~"). "" is the whole
// document and has none. Raises ValueError for text that is not a pointer (one that does not
// start with "/", or a "~" not followed by "0" or "1").
std::vector<std::string> parse(std::string_view pointer);
// The pointer of the given tokens, escaped.
std::string format(const std::vector<std::string>& tokens);
// The value a pointer names in `document`, or nullptr where it names none. An array element
// is named by its index in decimal, without leading zeros; "-" names none.
const json::Value* resolve(const json::Value& document, std::string_view pointer);
// Whether `path` (the tokens of one value in a document) is, or lies beneath, a value that
// `pattern` names: each token equal, or "*" in the pattern against an array index.
bool covers(const std::vector<std::string>& pattern, const std::vector<std::string>& path);
// Whether two patterns name a value in common, or one lies beneath the other's.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace sanitize::json_pointer
