#pragma once
// Text from outside (paths, table names, cells) made safe for a line of a log or of a
// terminal: it can neither split the line, nor send terminal commands, nor break the
// line's UTF-8.
#include <string>
#include <string_view>

namespace sanitize {

// Whether `text` holds a byte that escape_control_characters changes.
bool has_control_characters(std::string_view text);

// `text` with every control character written as an escape: \n, \r and \t, other characters
// below U+0020, U+007F and U+0080 to U+009F as \xHH of their code; every byte that is not part
// of well-formed UTF-8 as \xHH of the byte. Other text comes back unchanged, byte for byte.
std::string escape_control_characters(std::string_view text);

}  // namespace sanitize
