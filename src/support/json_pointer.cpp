/*
 * Turns JSON Pointer text into lists of unescaped tokens and back, walks a document along such a
 * path, and compares paths token by token. Lookup parses its pointer first, so malformed text
 * throws ValueError, while a well-formed path that leads nowhere gives nullptr. The comparisons
 * take token lists already split and see no document, so "*" is matched by the spelling of a token
 * alone.
 */
#include "support/json_pointer.hpp"

#include <algorithm>
#include <cstddef>

#include "support/errors.hpp"

namespace sanitize::json_pointer {

namespace {

// "0" and "10" pass; "", "01" and "-1" do not, so each element has just one spelling.
bool is_array_index(std::string_view token) {
    if (token.empty() || (token.size() > 1 && token[0] == '0')) {
        return false;
    }
    return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> parse(std::string_view pointer) {
    std::vector<std::string> tokens;
    if (pointer.empty()) {
        return tokens;
    }
    if (pointer[0] != '/') {
        throw ValueError("a JSON Pointer starts with '/'");
    }
    // The step past each '/' happens here, so a trailing slash still yields an empty last token:
    // "/a/" gives "a" and "".
    for (std::size_t i = 1;; ++i) {
        std::string token;
        for (; i < pointer.size() && pointer[i] != '/'; ++i) {
            if (pointer[i] != '~') {
                token += pointer[i];
                continue;
            }
            if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) {
                throw ValueError("a '~' in a JSON Pointer is followed by '0' or '1'");
            }
            // Consuming both characters at once keeps "~01" as "~1"; decoding in two passes could
            // turn it into "/".
            token += pointer[++i] == '0' ? '~' : '/';
        }
        tokens.push_back(std::move(token));
        if (i >= pointer.size()) {
            return tokens;
        }
    }
}

std::string format(const std::vector<std::string>& tokens) {
    std::string pointer;
    for (const std::string& token : tokens) {
        pointer += '/';
        for (char c : token) {
            if (c == '~') {
                pointer += "~0";
            } else if (c == '/') {
                pointer += "~1";
            } else {
                pointer += c;
            }
        }
    }
    return pointer;
}

// The empty pointer gives the document itself. The result points into `document`, so it must not
// outlive it.
const json::Value* resolve(const json::Value& document, std::string_view pointer) {
    const json::Value* value = &document;
    for (const std::string& token : parse(pointer)) {
        if (value->is_object()) {
            value = value->as_object().find(token);
        } else if (value->is_array() && is_array_index(token)) {
            const json::Array& array = value->as_array();
            // Digits beyond any array's size name nothing, however many there are.
            if (token.size() > 18 || std::stoull(token) >= array.size()) {
                return nullptr;
            }
            value = &array[std::stoull(token)];
        } else {
            return nullptr;
        }
        if (value == nullptr) {
            return nullptr;
        }
    }
    return value;
}

// True when `pattern` matches the start of `path`: {"a", "*"} covers {"a", "3", "b"} but not {"a",
// "b"}. An empty pattern covers every path.
bool covers(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
    if (path.size() < pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != path[i] && !(pattern[i] == "*" && is_array_index(path[i]))) {
            return false;
        }
    }
    return true;
}

// Unlike `covers`, this is symmetric: only the shared length is compared, and "*" may stand on
// either side.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool same =
            a[i] == b[i] || (a[i] == "*" && is_array_index(b[i])) || (b[i] == "*" && is_array_index(a[i]));
        if (!same) {
            return false;
        }
    }
    return true;
}

}  // namespace sanitize::json_pointer
