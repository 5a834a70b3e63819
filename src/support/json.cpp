#include "support/json.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/encoding.hpp"
#include "support/errors.hpp"
#include "support/utf8.hpp"

namespace sanitize::json {

// ---------------------------------------------------------------- Object

namespace {
// From 16 members on, lookups go through a hash index instead of a scan.
constexpr std::size_t INDEX_THRESHOLD = 16;
}

Object::Object() = default;
// The index is left out of the copy; the first lookup that needs one builds it from the copied
// members.
Object::Object(const Object& other) : m_members(other.m_members) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& other) {
    if (this != &other) {
        m_members = other.m_members;
        // The old index holds positions in the replaced members, so it has to go with them.
        m_index.reset();
    }
    return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

std::size_t Object::size() const noexcept {
    return m_members.size();
}
bool Object::empty() const noexcept {
    return m_members.empty();
}

// Gives the position of `key`, or -1. Even a const lookup may build m_index here, so threads that
// share an object need a lock of their own.
std::ptrdiff_t Object::index_of(std::string_view key) const {
    if (m_members.size() < INDEX_THRESHOLD) {
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            if (m_members[i].first == key) {
                return static_cast<std::ptrdiff_t>(i);
            }
        }
        return -1;
    }
    if (!m_index) {
        m_index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        m_index->reserve(m_members.size() * 2);
        for (std::size_t i = 0; i < m_members.size(); ++i) {
            // The index keeps its own copy of the key and the position rather than a pointer, so
            // it survives m_members moving to a larger block.
            m_index->emplace(m_members[i].first, i);
        }
    }
    auto found = m_index->find(std::string(key));
    return found == m_index->end() ? -1 : static_cast<std::ptrdiff_t>(found->second);
}

bool Object::contains(std::string_view key) const {
    return index_of(key) >= 0;
}

Value* Object::find(std::string_view key) {
    auto i = index_of(key);
    return i < 0 ? nullptr : &m_members[static_cast<std::size_t>(i)].second;
}

const Value* Object::find(std::string_view key) const {
    auto i = index_of(key);
    return i < 0 ? nullptr : &m_members[static_cast<std::size_t>(i)].second;
}

Value& Object::at(std::string_view key) {
    if (Value* value = find(key)) {
        return *value;
    }
    throw KeyError("'" + std::string(key) + "'");
}

const Value& Object::at(std::string_view key) const {
    if (const Value* value = find(key)) {
        return *value;
    }
    throw KeyError("'" + std::string(key) + "'");
}

// A key that exists keeps its place and gets the new value: setting a, b and then a again leaves
// the order a, b. The reference returned holds until a later new key makes m_members reallocate.
Value& Object::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    m_members.emplace_back(std::string(key), std::move(value));
    // An index that exists must cover every member, or the new key would look absent. One not
    // built yet picks the key up later.
    if (m_index) {
        m_index->emplace(m_members.back().first, m_members.size() - 1);
    }
    return m_members.back().second;
}

// Callers may change the values reached through these iterators but must leave the keys alone,
// since an index already built would still answer for the old ones.
std::vector<Object::Member>::iterator Object::begin() {
    return m_members.begin();
}
std::vector<Object::Member>::iterator Object::end() {
    return m_members.end();
}
std::vector<Object::Member>::const_iterator Object::begin() const {
    return m_members.begin();
}
std::vector<Object::Member>::const_iterator Object::end() const {
    return m_members.end();
}

// ---------------------------------------------------------------- Value

Value::Value(const Value& other)
    : m_type(other.m_type), m_bool(other.m_bool), m_real(other.m_real), m_text(other.m_text) {
    // Containers are owned through pointers, so the copy is deep: it recurses through the subtree
    // and shares nothing with `other`.
    if (other.m_array) {
        m_array = std::make_unique<Array>(*other.m_array);
    }
    if (other.m_object) {
        m_object = std::make_unique<Object>(*other.m_object);
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // The full copy comes first, so a failed allocation leaves this value as it was, and a
        // value can be assigned from its own subtree, as in v = v.as_array()[0], before the old
        // tree goes away.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value Value::boolean(bool b) {
    Value v;
    v.m_type = Type::Bool;
    v.m_bool = b;
    return v;
}

Value Value::integer(std::int64_t n) {
    Value v;
    v.m_type = Type::Integer;
    // Integers live as digits in m_text, the member that strings use too; m_type tells the two
    // apart.
    v.m_text = std::to_string(n);
    return v;
}

Value Value::integer_text(std::string digits) {
    Value v;
    v.m_type = Type::Integer;
    // Zero keeps one spelling, on which the text comparison in is_zero_number relies. Other digits
    // are stored unchecked, so the caller must pass a valid JSON integer.
    if (digits == "-0") {
        digits = "0";
    }
    v.m_text = std::move(digits);
    return v;
}

Value Value::real(double d) {
    Value v;
    v.m_type = Type::Real;
    v.m_real = d;
    return v;
}

Value Value::string(std::string text) {
    Value v;
    v.m_type = Type::String;
    v.m_text = std::move(text);
    return v;
}

void Value::set_string(std::string text) {
    *this = Value();
    m_type = Type::String;
    // A swap, so that the block the value held goes with `text` rather than staying as room.
    m_text.swap(text);
}

Value Value::array(Array items) {
    Value v;
    v.m_type = Type::Array;
    // as_array and is_empty_value dereference m_array on the strength of m_type alone, so the two
    // are set together. The same goes for m_object below.
    v.m_array = std::make_unique<Array>(std::move(items));
    return v;
}

Value Value::object(Object members) {
    Value v;
    v.m_type = Type::Object;
    v.m_object = std::make_unique<Object>(std::move(members));
    return v;
}

const char* Value::type_name() const noexcept {
    switch (m_type) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return "boolean";
        case Type::Integer:
            return "integer";
        case Type::Real:
            return "real";
        case Type::String:
            return "string";
        case Type::Array:
            return "array";
        case Type::Object:
            return "object";
    }
    return "unknown";
}

namespace {
// Names both kinds, as in "expected a JSON array, found string". The accessors below do not
// convert: as_real refuses an integer.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw TypeError(std::string("expected a JSON ") + wanted + ", found " + v.type_name());
}
}  // namespace

bool Value::as_bool() const {
    if (!is_bool()) {
        wrong_kind(*this, "boolean");
    }
    return m_bool;
}
const std::string& Value::integer_digits() const {
    if (!is_integer()) {
        wrong_kind(*this, "integer");
    }
    return m_text;
}
double Value::as_real() const {
    if (!is_real()) {
        wrong_kind(*this, "real");
    }
    return m_real;
}
const std::string& Value::as_string() const {
    if (!is_string()) {
        wrong_kind(*this, "string");
    }
    return m_text;
}
const Array& Value::as_array() const {
    if (!is_array()) {
        wrong_kind(*this, "array");
    }
    return *m_array;
}
Array& Value::as_array() {
    if (!is_array()) {
        wrong_kind(*this, "array");
    }
    return *m_array;
}
const Object& Value::as_object() const {
    if (!is_object()) {
        wrong_kind(*this, "object");
    }
    return *m_object;
}
Object& Value::as_object() {
    if (!is_object()) {
        wrong_kind(*this, "object");
    }
    return *m_object;
}

// The reals 0.0 and -0.0 both count, and so does 1e-400, which has already underflowed to 0 when
// it was read.
bool Value::is_zero_number() const {
    if (is_integer()) {
        return m_text == "0";
    }
    if (is_real()) {
        return m_real == 0.0;
    }
    return false;
}

// True for null, false, zero, "", [] and {}. Contents are not looked into, so [null] is not empty.
bool Value::is_empty_value() const {
    switch (m_type) {
        case Type::Null:
            return true;
        case Type::Bool:
            return !m_bool;
        case Type::Integer:
        case Type::Real:
            return is_zero_number();
        case Type::String:
            return m_text.empty();
        case Type::Array:
            return m_array->empty();
        case Type::Object:
            return m_object->empty();
    }
    return false;
}

// ---------------------------------------------------------------- reading

namespace {

void append_u_escape(std::string& out, unsigned unit, bool upper) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hex_digit(unit >> shift, upper);
    }
}

// \uXXXX, or the escaped surrogate pair of a code point above U+FFFF.
void append_code_point_escape(std::string& out, char32_t code, bool upper) {
    if (code > 0xFFFF) {
        const char32_t v = code - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10), upper);
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF), upper);
    } else {
        append_u_escape(out, static_cast<unsigned>(code), upper);
    }
}

// Builds values from the reader's events with an explicit stack, so depth costs no recursion.
struct NumberTooBig {};
// Like NumberTooBig, a signal inside this file that another reading of rewritten text is needed;
// parse catches it, so callers never see it.
struct LoneSurrogate {};

// JSON's grammar allows an escape of a lone surrogate ("\ud800", as text cut inside a UTF-16
// pair has it), which the reader refuses. Such an escape is handed to the reader as the
// escape of a stand-in character, one of the last 2048 code points (U+10F800 + its offset
// from U+D800), and the stand-in is turned back into the surrogate's three-byte form, which
// the writer writes as the escape it was. A text that holds one of those code points itself
// is refused, as before.
constexpr char32_t FIRST_STAND_IN = 0x10F800;

bool is_stand_in_high(long unit) {
    return unit == 0xDBFE || unit == 0xDBFF;
}

// `text` with every lone surrogate escape written as the escaped pair of its stand-in;
// nullopt when the text already holds a stand-in character.
std::optional<std::string> with_stand_ins(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xF4 && static_cast<unsigned char>(text[i + 1]) == 0x8F &&
            static_cast<unsigned char>(text[i + 2]) >= 0xA0) {
            return std::nullopt;
        }
    }
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++i;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        const long unit = u_escape_at(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            // Any other escape, whole: its second character is never the string's end.
            out.append(text, i, std::min<std::size_t>(2, text.size() - i));
            i += 2;
            continue;
        }
        const long low = unit <= 0xDBFF ? u_escape_at(text, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            if (is_stand_in_high(unit)) {
                return std::nullopt;
            }
            out.append(text, i, 12);
            i += 12;
            continue;
        }
        // The stand-in above U+FFFF, as its escaped pair.
        append_code_point_escape(out, FIRST_STAND_IN + static_cast<char32_t>(unit - 0xD800), false);
        i += 6;
    }
    return out;
}

// Stand-in characters (F4 8F A0..BF xx) back to the three-byte form of their surrogate.
void restore_lone_surrogates(std::string& text) {
    // Works in place: four bytes shrink to three, so `write` never overtakes `read`.
    std::size_t write = 0;
    for (std::size_t read = 0; read < text.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[read + k]); };
        if (read + 3 < text.size() && byte(0) == 0xF4 && byte(1) == 0x8F && byte(2) >= 0xA0) {
            // The low five bits of the third byte and the low six of the fourth are the offset
            // from 0xD800. F4 8F A0 80 has offset 0 and becomes ED A0 80.
            const unsigned surrogate = 0xD800 + (((byte(2) & 0x1FU) << 6) | (byte(3) & 0x3FU));
            text[write++] = static_cast<char>(0xED);
            text[write++] = static_cast<char>(0x80 | ((surrogate >> 6) & 0x3F));
            text[write++] = static_cast<char>(0x80 | (surrogate & 0x3F));
            read += 4;
            continue;
        }
        text[write++] = text[read++];
    }
    text.resize(write);
}

class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
public:
    // `numbers`: where the text had its number tokens neutralised, the original tokens in
    // document order, which is the order in which the reader reports them.
    // `buffer`: the text being read in place; its one string that fills most of it takes it.
    Builder(const std::vector<std::string>* numbers, std::string& buffer) : m_numbers(numbers), m_buffer(&buffer) {}

    bool Null() { return add(Value::null()); }
    bool Bool(bool b) { return add(Value::boolean(b)); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        std::string_view number(text, length);
        if (m_numbers != nullptr && m_next_number < m_numbers->size()) {
            number = (*m_numbers)[m_next_number++];
        }
        if (number.find_first_of(".eE") == std::string_view::npos) {
            return add(Value::integer_text(std::string(number)));
        }
        // strtod gives +-HUGE_VAL on overflow and 0 or a denormal on underflow, as wanted.
        std::string copy(number);
        return add(Value::real(std::strtod(copy.c_str(), nullptr)));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        // A string that is most of the text (a long list in one member) is not copied: its
        // value stands in for it until the text is read, and then takes the buffer, cut to
        // the string. The stand-in is no UTF-8, which no string read is, and lies in a block
        // of its own, by which it is found.
        constexpr std::size_t LONG_STRING = 1 << 16;
        if (!m_stand_in && length >= LONG_STRING && std::size_t{length} * 2 >= m_buffer->size()) {
            m_taken_at = static_cast<std::size_t>(text - m_buffer->data());
            m_taken_length = length;
            Value* stand_in = insert(Value::string(std::string(STAND_IN_LENGTH, '\xFF')));
            m_stand_in = stand_in->as_string().data();
            return true;
        }
        return add(Value::string(restored(std::string(text, length))));
    }
    bool StartObject() { return open(Value::object()); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        m_keys.back() = restored(std::string(text, length));
        return true;
    }
    // The text had its lone surrogate escapes written as stand-in characters.
    void restore_surrogates() { m_surrogates = true; }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Value::array()); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    // The root, once the whole text is read.
    Value take() {
        if (m_stand_in != nullptr) {
            give_buffer_to_stand_in();
        }
        return std::move(m_root);
    }
    bool too_deep() const { return m_too_deep; }

private:
    // Gives back the place where the value now lives, which open() needs so that later children go
    // into the stored container and not into a temporary.
    Value* insert(Value value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Value* top = m_stack.back();
        if (top->is_array()) {
            Array& items = top->as_array();
            items.push_back(std::move(value));
            return &items.back();
        }
        // A repeated key replaces the earlier value but keeps its position: {"a": 1, "b": 2, "a":
        // 3} reads as a = 3, b = 2.
        return &top->as_object().set(m_keys.back(), std::move(value));
    }
    bool add(Value value) {
        insert(std::move(value));
        return true;
    }
    bool open(Value container) {
        // MAX_DEPTH containers may be open at once, and the next is refused before it is stored.
        // The flag lets parse_text tell this stop from the reader's own errors.
        if (m_stack.size() >= MAX_DEPTH) {
            m_too_deep = true;
            return false;
        }
        // Ancestors live in their parents' storage, which does not move while a child is
        // being filled, so the pointers on the stack stay valid.
        Value* slot = insert(std::move(container));
        m_stack.push_back(slot);
        // Arrays get an entry too, though they never use it, so that close() can pop both stacks
        // without asking for the kind.
        m_keys.emplace_back();
        return true;
    }
    bool close() {
        m_stack.pop_back();
        m_keys.pop_back();
        return true;
    }

    // The stand-in, if a later member of the same name has not replaced it, gets the buffer
    // with the string moved to its front. It is looked for with a stack of its own, as deep
    // as the text may nest.
    void give_buffer_to_stand_in() {
        std::vector<Value*> pending{&m_root};
        while (!pending.empty()) {
            Value* value = pending.back();
            pending.pop_back();
            if (value->is_array()) {
                for (Value& item : value->as_array()) {
                    pending.push_back(&item);
                }
            } else if (value->is_object()) {
                for (auto& member : value->as_object()) {
                    pending.push_back(&member.second);
                }
            } else if (value->is_string() && value->as_string().data() == m_stand_in &&
                       value->as_string() == std::string(STAND_IN_LENGTH, '\xFF')) {
                std::string text = std::move(*m_buffer);
                std::memmove(text.data(), text.data() + m_taken_at, m_taken_length);
                text.resize(m_taken_length);
                value->set_string(restored(std::move(text)));
                return;
            }
        }
    }

    std::string restored(std::string text) const {
        if (m_surrogates) {
            restore_lone_surrogates(text);
        }
        return text;
    }

    const std::vector<std::string>* m_numbers;
    std::string* m_buffer;
    // The block of the stand-in for the string that takes the buffer, where that string
    // begins in the buffer and its length.
    static constexpr std::size_t STAND_IN_LENGTH = 32;
    const char* m_stand_in = nullptr;
    std::size_t m_taken_at = 0;
    std::size_t m_taken_length = 0;
    std::size_t m_next_number = 0;
    bool m_surrogates = false;
    Value m_root;
    std::vector<Value*> m_stack;
    std::vector<std::string> m_keys;
    bool m_too_deep = false;
};

}  // namespace

namespace {

constexpr unsigned READ_FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag | rapidjson::kParseInsituFlag;

// Checks a whole token against JSON's number grammar. "-", "1." and "1e+" fail because digits must
// follow.
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
            ++i;
        }
        return i - start;
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    // A leading zero stands alone: for "01" the scan stops after the first character, and the
    // length test at the end fails.
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == token.size();
}

// Reads `buffer` in place: strings are decoded where they lie, not on the reader's own stack
// beside the copy that each value then makes, and a string that is most of the text keeps the
// buffer's block as its own (Builder::String).
Value parse_in_place(std::string& buffer, const std::vector<std::string>* numbers, bool stand_ins) {
    const std::size_t size = buffer.size();
    rapidjson::InsituStringStream stream(buffer.data());
    rapidjson::Reader reader;
    Builder builder(numbers, buffer);
    if (stand_ins) {
        builder.restore_surrogates();
    }
    rapidjson::ParseResult result = reader.Parse<READ_FLAGS>(stream, builder);
    if (builder.too_deep()) {
        throw JsonDecodeError("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    if (result.IsError()) {
        if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
            throw NumberTooBig();
        }
        if (result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid && !stand_ins) {
            throw LoneSurrogate();
        }
        throw JsonDecodeError(std::string(rapidjson::GetParseError_En(result.Code())) + " at offset " +
                              std::to_string(result.Offset()));
    }
    // The reader treats a NUL byte as the end of input; anything after it is not JSON.
    if (stream.Tell() != size) {
        throw JsonDecodeError("extra data at offset " + std::to_string(stream.Tell()));
    }
    return builder.take();
}

Value parse_text(std::string_view text, const std::vector<std::string>* numbers, bool stand_ins) {
    std::string buffer(text);
    return parse_in_place(buffer, numbers, stand_ins);
}

}  // namespace

namespace {

// The reader refuses numbers beyond a double's range even when it hands them over as text.
// Every well-formed number token is replaced by "0" padded with blanks, and the original
// token is given back when the reader reports it.
Value parse_with_big_numbers(std::string_view text, bool stand_ins) {
    // The copy keeps its length throughout, so offsets in error messages still fit the text that
    // was passed in.
    std::string neutral(text);
    std::vector<std::string> numbers;
    std::size_t i = 0;
    while (i < neutral.size()) {
        char c = neutral[i];
        if (c == '"') {
            // Digits inside strings are not numbers, so strings are skipped whole.
            for (++i; i < neutral.size() && neutral[i] != '"'; ++i) {
                if (neutral[i] == '\\') {
                    // Steps over the escaped character, so that \\" does not end the string.
                    ++i;
                }
            }
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t start = i;
            // strchr also finds the terminating NUL of its list, so a NUL in the text has to be
            // excluded separately.
            while (i < neutral.size() && std::strchr("0123456789+-.eE", neutral[i]) != nullptr && neutral[i] != '\0') {
                ++i;
            }
            std::string_view token(text.substr(start, i - start));
            // A malformed token stays as it is for the reader to refuse. It is not recorded
            // either, so `numbers` matches the tokens that were replaced.
            if (is_json_number(token)) {
                numbers.emplace_back(token);
                // 1e999 becomes a 0 and four blanks, which is valid wherever the number was.
                neutral[start] = '0';
                std::fill(neutral.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                          neutral.begin() + static_cast<std::ptrdiff_t>(i), ' ');
            }
            continue;
        }
        ++i;
    }
    try {
        // Well-formed numbers can no longer be too big here, but a malformed token left in the
        // text still can.
        return parse_text(neutral, &numbers, stand_ins);
    } catch (const NumberTooBig&) {
        throw JsonDecodeError("number out of range");
    }
}

// The direct reading comes first, so ordinary text is neither copied nor scanned twice.
Value parse_allowing_big_numbers(std::string_view text, bool stand_ins) {
    try {
        return parse_text(text, nullptr, stand_ins);
    } catch (const NumberTooBig&) {
    }
    return parse_with_big_numbers(text, stand_ins);
}

}  // namespace

namespace {

// Whether reading the text may take a second reading of it as it was: a number with an
// exponent or of many digits may be too big for the reader, and an escape of a surrogate may
// be a lone one. Strings are skipped but for their escapes.
bool may_be_read_again(std::string_view text) {
    constexpr std::size_t PLAIN_DIGITS = 15;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] != '\\') {
                    continue;
                }
                const long unit = u_escape_at(text, i);
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    return true;
                }
                ++i;
            }
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < text.size() && std::strchr("0123456789+-.eE", text[i]) != nullptr && text[i] != '\0') {
                if (text[i] == 'e' || text[i] == 'E') {
                    return true;
                }
                ++i;
            }
            if (i - start > PLAIN_DIGITS) {
                return true;
            }
            continue;
        }
        ++i;
    }
    return false;
}

}  // namespace

Value parse_spending(std::string& text) {
    if (may_be_read_again(text)) {
        return parse(text);
    }
    return parse_in_place(text, nullptr, false);
}

Value parse(std::string_view text) {
    try {
        return parse_allowing_big_numbers(text, false);
    } catch (const LoneSurrogate&) {
    }
    const std::optional<std::string> rewritten = with_stand_ins(text);
    if (!rewritten) {
        throw JsonDecodeError("a lone surrogate escape in text that holds its stand-in character");
    }
    return parse_allowing_big_numbers(*rewritten, true);
}

namespace {

enum class Encoding { Utf8, Utf8Bom, Utf16Be, Utf16Le, Utf16Bom, Utf32Be, Utf32Le, Utf32Bom };

// The first bytes of JSON text are ASCII, so the pattern of zero bytes among the first four
// tells the encoding when there is no byte order mark.
Encoding detect(const unsigned char* b, std::size_t n) {
    auto starts = [&](std::initializer_list<unsigned char> prefix) {
        return n >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b);
    };
    // The four-byte marks must be tried before the two-byte ones, since FF FE 00 00 also starts
    // with the UTF-16 mark FF FE.
    if (starts({0x00, 0x00, 0xFE, 0xFF}) || starts({0xFF, 0xFE, 0x00, 0x00})) {
        return Encoding::Utf32Bom;
    }
    if (starts({0xFE, 0xFF}) || starts({0xFF, 0xFE})) {
        return Encoding::Utf16Bom;
    }
    if (starts({0xEF, 0xBB, 0xBF})) {
        return Encoding::Utf8Bom;
    }
    if (n >= 4) {
        // An opening brace and quote are 00 7B 00 22 in big-endian UTF-16, whereas a brace in
        // UTF-32 is 00 00 00 7B. Little-endian mirrors this: 7B 00 22 00 against 7B 00 00 00.
        if (b[0] == 0) {
            return b[1] ? Encoding::Utf16Be : Encoding::Utf32Be;
        }
        if (b[1] == 0) {
            return (b[2] || b[3]) ? Encoding::Utf16Le : Encoding::Utf32Le;
        }
    } else if (n == 2) {
        // Two bytes can be one UTF-16 character, such as the digit 1 as 00 31. Other short sizes,
        // zero included, fall through to UTF-8.
        if (b[0] == 0) {
            return Encoding::Utf16Be;
        }
        if (b[1] == 0) {
            return Encoding::Utf16Le;
        }
    }
    return Encoding::Utf8;
}

[[noreturn]] void bad_encoding(const char* name, std::size_t offset) {
    throw JsonDecodeError(std::string("invalid ") + name + " data at byte " + std::to_string(offset));
}

std::string from_utf16(const unsigned char* b, std::size_t n, bool big_endian) {
    // An odd size leaves half a unit at the end, and the offset of that last byte is reported.
    if (n % 2 != 0) {
        bad_encoding("UTF-16", n - 1);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(b), n);
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        // next_utf16 moves `i` past the character, so its start is kept for the message.
        const std::size_t at = i;
        const char32_t code = utf8::next_utf16(bytes, i, big_endian);
        // A surrogate that comes out here had no partner. Raw ones are refused, unlike lone
        // surrogates written as escapes.
        if (code >= 0xD800 && code <= 0xDFFF) {
            bad_encoding("UTF-16", at);
        }
        utf8::append(out, code);
    }
    return out;
}

std::string from_utf32(const unsigned char* b, std::size_t n, bool big_endian) {
    // Ten bytes give offset 8, the start of the incomplete unit.
    if (n % 4 != 0) {
        bad_encoding("UTF-32", n - n % 4);
    }
    std::string out;
    out.reserve(n / 2);
    for (std::size_t i = 0; i < n; i += 4) {
        char32_t u = big_endian
                         ? (char32_t(b[i]) << 24) | (char32_t(b[i + 1]) << 16) | (char32_t(b[i + 2]) << 8) | b[i + 3]
                         : (char32_t(b[i + 3]) << 24) | (char32_t(b[i + 2]) << 16) | (char32_t(b[i + 1]) << 8) | b[i];
        // Surrogates and values above U+10FFFF are not characters and have no valid UTF-8 form.
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
            bad_encoding("UTF-32", i);
        }
        utf8::append(out, u);
    }
    return out;
}

}  // namespace

// Gives the text as UTF-8 with any byte order mark removed, or throws with the offset of the bad
// data.
std::string decode_json_bytes(const unsigned char* data, std::size_t size) {
    switch (detect(data, size)) {
        case Encoding::Utf8: {
            std::string text(reinterpret_cast<const char*>(data), size);
            if (!utf8::is_valid(text)) {
                bad_encoding("UTF-8", utf8::first_invalid(text));
            }
            return text;
        }
        case Encoding::Utf8Bom: {
            std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
            if (!utf8::is_valid(text)) {
                // The check ran on the text after the mark, so its three bytes are added back to
                // make the offset count from `data`.
                bad_encoding("UTF-8", 3 + utf8::first_invalid(text));
            }
            return text;
        }
        case Encoding::Utf16Be:
            return from_utf16(data, size, true);
        case Encoding::Utf16Le:
            return from_utf16(data, size, false);
        case Encoding::Utf16Bom:
            // The mark's first byte gives the byte order: FE FF is big-endian, FF FE
            // little-endian.
            return from_utf16(data + 2, size - 2, data[0] == 0xFE);
        case Encoding::Utf32Be:
            return from_utf32(data, size, true);
        case Encoding::Utf32Le:
            return from_utf32(data, size, false);
        case Encoding::Utf32Bom:
            return from_utf32(data + 4, size - 4, data[0] == 0x00);
    }
    return {};
}

// The unit that the escape at `at` spells, 0 to 0xFFFF, or -1 if there is none. `at` may lie past
// the end, as when with_stand_ins looks for a low half. The caller must know that the backslash
// there is not itself escaped.
long u_escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    long unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const int digit = hex_digit_value(static_cast<unsigned char>(text[k]));
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

// Offsets in syntax errors count in the decoded UTF-8 text, which for UTF-16 or UTF-32 input
// differs from the position in `data`.
Value parse_bytes(const unsigned char* data, std::size_t size) {
    return parse(decode_json_bytes(data, size));
}

// ---------------------------------------------------------------- writing

namespace {

// ED A0..BF 80..BF: the three-byte form of a surrogate, which only a lone surrogate escape
// puts into a parsed string.
bool is_encoded_surrogate(std::string_view text, std::size_t at) {
    return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xED &&
           static_cast<unsigned char>(text[at + 1]) >= 0xA0 && static_cast<unsigned char>(text[at + 1]) <= 0xBF &&
           (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80;
}

// The letter of an ASCII character's escape of two characters, or 0 when it has none.
char short_escape(unsigned char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '/':
            return '/';
        default:
            return '\0';
    }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const char letter = style.short_forms ? short_escape(c) : '\0';
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c >= 0x20 && !style.ascii.test(c)) {
                out += static_cast<char>(c);
            } else if (letter != '\0') {
                out += '\\';
                out += letter;
            } else {
                append_u_escape(out, c, style.upper_hex);
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        std::size_t length = utf8::decode(text, i, code);
        if (length == 0) {
            if (style.invalid == InvalidBytes::Refuse) {
                if (!is_encoded_surrogate(text, i)) {
                    throw JsonEncodeError("text is not valid UTF-8 at byte " + std::to_string(i));
                }
                // A lone surrogate read from an escape goes back out as that escape.
                code = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3FU) << 6) |
                       (static_cast<unsigned char>(text[i + 2]) & 0x3FU);
                length = 3;
            } else if (style.invalid == InvalidBytes::Keep || !style.non_ascii) {
                out += text[i];
                ++i;
                continue;
            } else {
                code = 0xFFFD;
                length = 1;
            }
        }
        if (style.non_ascii) {
            append_code_point_escape(out, code, style.upper_hex);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
}

void dump_string(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
}

void dump_real(std::string& out, double value) {
    if (std::isnan(value)) {
        throw JsonEncodeError("NaN has no JSON form");
    }
    if (std::isinf(value)) {
        // Reads back as an overflowing number, the nearest valid JSON to infinity.
        out += value > 0 ? "1e999" : "-1e999";
        return;
    }
    char buffer[64];
    // Gives the shortest digits that read back as the same double, far fewer than the buffer
    // holds.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    // 5.0 comes out as "5" and would read back as an integer, so it is written "5.0". Likewise
    // -0.0 keeps its sign, which "-0" would lose on reading.
    if (text.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

void dump_to(std::string& out, const Value& value) {
    dump_to(out, value, StringWriter());
}

void dump_to(std::string& out, const Value& value, const StringWriter& write_string) {
    switch (value.type()) {
        case Value::Type::Null:
            out += "null";
            break;
        case Value::Type::Bool:
            out += value.as_bool() ? "true" : "false";
            break;
        case Value::Type::Integer:
            out += value.integer_digits();
            break;
        case Value::Type::Real:
            dump_real(out, value.as_real());
            break;
        case Value::Type::String:
            if (!write_string || !write_string(out, value)) {
                dump_string(out, value.as_string());
            }
            break;
        case Value::Type::Array: {
            out += '[';
            bool first = true;
            for (const Value& item : value.as_array()) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                dump_to(out, item, write_string);
            }
            out += ']';
            break;
        }
        case Value::Type::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.as_object()) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                dump_string(out, key);
                out += ": ";
                dump_to(out, member, write_string);
            }
            out += '}';
            break;
        }
    }
}

// The text is complete or absent: if a value deep inside has no JSON form, the exception discards
// what was written so far.
std::string dump(const Value& value) {
    std::string out;
    dump_to(out, value);
    return out;
}

}  // namespace sanitize::json
