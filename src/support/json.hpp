#pragma once
// JSON values and the one JSON text style of the tool. Every JSON text that the tool writes
// (database cells, transfers_info.json) goes through `dump`, and every JSON text it reads
// goes through `parse`/`parse_bytes`, so members keep their order, integers keep their exact
// digits at any size, and the layout is the same everywhere.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sanitize::json {

// Deeper input is refused with JsonDecodeError instead of exhausting the stack.
inline constexpr std::size_t MAX_DEPTH = 1000;

class Value;

// Object members in the order in which they were read or added. Setting an existing key
// keeps its place; a new key goes to the end.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object();
    Object(const Object& other);
    Object(Object&&) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&&) noexcept;
    ~Object();

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    bool contains(std::string_view key) const;
    // nullptr when absent.
    Value* find(std::string_view key);
    const Value* find(std::string_view key) const;
    // KeyError when absent.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    // Replaces the value in place, or appends the member.
    Value& set(std::string_view key, Value value);

    std::vector<Member>::iterator begin();
    std::vector<Member>::iterator end();
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

private:
    std::ptrdiff_t index_of(std::string_view key) const;

    std::vector<Member> m_members;
    // Built only for large objects, so that reading a huge object stays linear.
    mutable std::unique_ptr<std::unordered_map<std::string, std::size_t>> m_index;
};

using Array = std::vector<Value>;

class Value {
public:
    enum class Type { Null, Bool, Integer, Real, String, Array, Object };

    Value() = default;  // null
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(std::int64_t n);
    // Exact decimal digits of an integer of any size, with an optional leading "-".
    static Value integer_text(std::string digits);
    static Value real(double d);
    static Value string(std::string text);
    // Makes this value the string `text` and frees what it held: an assignment of a short
    // string would keep a long one's block.
    void set_string(std::string text);
    static Value array(Array items = {});
    static Value object(Object members = {});

    Type type() const noexcept { return m_type; }
    bool is_null() const noexcept { return m_type == Type::Null; }
    bool is_bool() const noexcept { return m_type == Type::Bool; }
    bool is_integer() const noexcept { return m_type == Type::Integer; }
    bool is_real() const noexcept { return m_type == Type::Real; }
    bool is_number() const noexcept { return is_integer() || is_real(); }
    bool is_string() const noexcept { return m_type == Type::String; }
    bool is_array() const noexcept { return m_type == Type::Array; }
    bool is_object() const noexcept { return m_type == Type::Object; }

    // Accessors raise TypeError on a value of another kind.
    bool as_bool() const;
    const std::string& integer_digits() const;
    double as_real() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Null, false, a number equal to zero, the empty text, an empty array or object.
    bool is_empty_value() const;
    // A number equal to zero (integer or real).
    bool is_zero_number() const;

    const char* type_name() const noexcept;

private:
    Type m_type = Type::Null;
    bool m_bool = false;
    double m_real = 0.0;
    std::string m_text;  // integer digits or string content (UTF-8)
    std::unique_ptr<Array> m_array;
    std::unique_ptr<Object> m_object;

public:
    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) noexcept = default;
    ~Value() = default;
};

// Parses UTF-8 JSON text. Raises JsonDecodeError (with a position, never the text itself).
Value parse(std::string_view text);
// The same for a text that is no longer needed, read where it lies instead of from a copy:
// what it holds afterwards is unspecified, and a string that is most of it takes its buffer.
// For a text of many megabytes, which would otherwise be held twice.
Value parse_spending(std::string& text);
// Parses JSON bytes whose encoding (UTF-8, UTF-16 or UTF-32, with or without a byte order
// mark) is recognised from the first bytes.
Value parse_bytes(const unsigned char* data, std::size_t size);
// Decodes JSON bytes to UTF-8 text by the same recognition; JsonDecodeError when invalid.
std::string decode_json_bytes(const unsigned char* data, std::size_t size);

// The code unit of the "\uXXXX" escape that starts at `at` (its backslash), or -1.
long u_escape_at(std::string_view text, std::size_t at);

// The tool's JSON text style: ", " and ": " separators, no newlines, \uXXXX (lowercase) for
// every character outside ASCII, exact integers, reals that keep a fraction or exponent.
std::string dump(const Value& value);
void dump_to(std::string& out, const Value& value);
// dump_to, asking `write_string` first for each string value: it may write the value's quoted,
// escaped form itself and return true, as a caller does that writes a long string anew while
// the text is written instead of holding both it and the text.
using StringWriter = std::function<bool(std::string& out, const Value& value)>;
void dump_to(std::string& out, const Value& value, const StringWriter& write_string);
// The quoted, escaped form of one string, in the tool's style.
void dump_string(std::string& out, std::string_view utf8);

// What becomes of the bytes of a text that are no valid UTF-8 when it is escaped.
enum class InvalidBytes {
    // JsonEncodeError. Only the three-byte form of a lone surrogate, which reading an escape
    // of one puts into a text, goes back out as that escape.
    Refuse,
    // Each is written as it is.
    Keep,
    // Each is escaped as U+FFFD where characters outside ASCII are escaped, else kept.
    EscapeAsReplacement,
};

// How a text is escaped between a JSON string's quotation marks. `"` and `\` always take
// their escapes of two characters, control characters are always escaped. The default is
// the tool's own style, which `dump` writes.
struct EscapeStyle {
    // Every character outside ASCII as \uXXXX (a surrogate pair above U+FFFF); else each is
    // written as it is.
    bool non_ascii = true;
    // The ASCII characters escaped besides those.
    std::bitset<0x80> ascii;
    // \b, \f, \n, \r, \t and \/ for the characters that have one; else \u00XX for all.
    bool short_forms = true;
    bool upper_hex = false;
    InvalidBytes invalid = InvalidBytes::Refuse;
};

// Appends `text` escaped in `style`, without quotation marks.
void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style = {});
// A real in the style: shortest text that reads back to the same double, with ".0" added
// where it would look like an integer; overflowed values as 1e999 / -1e999.
void dump_real(std::string& out, double value);

}  // namespace sanitize::json
