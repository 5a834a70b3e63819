#pragma once
// The shapes of the values of a column, as the draft of a rules file tells them apart, and the
// kind the draft suggests for a column (or for a member of its JSON) from its name and the
// shapes of its values. Only counts are kept, never a value: what is made of them can be
// passed around.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/user_rules/rules_file.hpp"
#include "support/json.hpp"

namespace sanitize::user_rules {

enum class Shape {
    Empty,        // the empty text
    Number,       // an integer or a real, stored as such or as decimal text
    Binary,       // bytes that are no UTF-8 text
    Plain,        // text of none of the shapes below
    Email,        // an e-mail address
    Address,      // an IP address or a host name, with or without a port
    AddressList,  // addresses separated by ";"
    Url,          // scheme://...
    Certificate,  // a PEM certificate block
    PrivateKey,   // a PEM private-key block
    Token,        // 20 or more characters of hex, base32 or base64 that look random
    Json,         // a JSON object or array
};
inline constexpr std::size_t SHAPE_COUNT = 12;

// The shape of the bytes of a text or blob cell. When the shape is Json and `document` is
// given, it receives the parsed text.
Shape shape_of(std::string_view text, json::Value* document = nullptr);

// How many values of a column (or of a JSON member) have each shape.
struct ShapeCounts {
    // Values that are not null.
    std::uint64_t values = 0;
    std::array<std::uint64_t, SHAPE_COUNT> shapes{};
    // Integers from 1 to 65535, as numbers or as decimal text.
    std::uint64_t ports = 0;
    // Texts in which the audit's detectors find something (an e-mail address inside free text,
    // a private key, a URL's password, a JSON member named as a secret).
    std::uint64_t with_findings = 0;

    std::uint64_t of(Shape shape) const { return shapes[static_cast<std::size_t>(shape)]; }
    // The values that are not empty texts.
    std::uint64_t considered() const { return values - of(Shape::Empty); }
};

// A member that the JSON values of a column hold, by its path: member names, and "*" for the
// elements of an array.
struct MemberCounts {
    std::vector<std::string> tokens;
    // Its name, or the name of a member it lies in, says it holds a secret.
    bool secret_name = false;
    ShapeCounts counts;
};

// What the values of one column look like.
class ColumnValues {
public:
    void add_integer(std::int64_t value);
    void add_real();
    // The bytes of a text or blob cell.
    void add_bytes(std::string_view bytes);

    const ShapeCounts& counts() const { return m_counts; }
    // The members with a text or a number, in the order first met.
    const std::vector<MemberCounts>& members() const { return m_members; }
    // Whether members past the first MAX_MEMBERS were not counted.
    bool members_cut() const { return m_members_cut; }

    static constexpr std::size_t MAX_MEMBERS = 256;

private:
    void add_document(const json::Value& value, std::vector<std::string>& path, bool secret);
    MemberCounts* member(const std::vector<std::string>& path, bool secret);

    ShapeCounts m_counts;
    std::vector<MemberCounts> m_members;
    std::unordered_map<std::string, std::size_t> m_member_index;
    bool m_members_cut = false;
};

struct MemberSuggestion {
    std::string pointer;
    Kind kind = Kind::Text;
    std::uint64_t values = 0;
    std::string reason;
};

// The kind suggested for a column, or a json: rule for some of its members, with the reason
// in a few words and counts.
struct Suggestion {
    Kind kind = Kind::Keep;
    // When not empty, the rule is json: with these members.
    std::vector<MemberSuggestion> members;
    std::string reason;
};

// A share of at least nine values in ten: what "mostly" means for the shapes of a column.
bool mostly(std::uint64_t part, std::uint64_t whole);

// The suggestion for the column `column` whose values are `values`.
Suggestion suggest(std::string_view column, const ColumnValues& values);

// "1 204": a count with its thousands set apart, as the draft's comments give them.
std::string count_text(std::uint64_t count);

}  // namespace sanitize::user_rules
