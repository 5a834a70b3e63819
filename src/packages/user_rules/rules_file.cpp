/*
 * Turns the YAML text of a rules file into a RulesFile and merges several of them into one.
 * parse_rules() works in two passes: TreeReader turns libyaml's events into a tree of nodes with
 * their positions, then Interpreter checks that tree and builds the rules from it. The first
 * problem in either pass ends the reading with a RulesFileError that names the place. Interpreter
 * also compares the rules with the built-in ones of TablesFactory and refuses a column or member
 * that those write already. combine_rules() lets later files refine earlier ones, and the find
 * functions serve lookups in the result.
 */
#include "packages/user_rules/rules_file.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "packages/database/registry.hpp"
#include "support/escape.hpp"
#include "support/json_pointer.hpp"

namespace sanitize::user_rules {

namespace {

// One row for each kind, in the order of the kinds: a kind without its name fails to build.
constexpr std::array<std::pair<Kind, std::string_view>, KIND_COUNT> KINDS{{
    {Kind::Keep, "keep"},
    {Kind::Null, "null"},
    {Kind::Empty, "empty"},
    {Kind::Email, "email"},
    {Kind::Address, "address"},
    {Kind::AddressList, "address_list"},
    {Kind::Port, "port"},
    {Kind::Token, "token"},
    {Kind::Text, "text"},
    {Kind::Url, "url"},
    {Kind::FolderId, "folder_id"},
    {Kind::FolderSecret, "folder_secret"},
    {Kind::Certificate, "certificate"},
    {Kind::PrivateKey, "private_key"},
}};

// Runs at compile time for the assertion below. A row out of order fails the first test. A row
// left out at the end is filled with an empty name and fails the second.
constexpr bool every_kind_has_its_row() {
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
        if (KINDS[i].first != static_cast<Kind>(i) || KINDS[i].second.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(every_kind_has_its_row(), "KINDS needs one row for each kind, in the order of the kinds");

// Deeper YAML is refused: no rules file needs it, and the tree is built by recursion.
constexpr std::size_t MAX_DEPTH = 32;

// A YAML document as a tree, each node with where it starts.
struct Node {
    enum class Type { Scalar, Sequence, Mapping };
    Type type = Type::Scalar;
    std::string text;  // a scalar's value
    std::vector<Node> items;
    // A mapping's keys and their values, in order.
    std::vector<Node> keys;
    // keys[i] belongs to values[i], so both lists must always grow together.
    std::vector<Node> values;
    Position at;
};

// One key of a mapping with its value, for use in a range loop. Both are references into the
// mapping's node, which must outlive them.
struct Member {
    const Node& key;
    const Node& value;
};

std::vector<Member> members_of(const Node& mapping) {
    std::vector<Member> members;
    members.reserve(mapping.keys.size());
    for (std::size_t i = 0; i < mapping.keys.size(); ++i) {
        members.push_back(Member{mapping.keys[i], mapping.values[i]});
    }
    return members;
}

Position position_of(const yaml_mark_t& mark) {
    return Position{mark.line + 1, mark.column + 1};
}

// The events of libyaml's parser, turned into one document.
class TreeReader {
public:
    // libyaml keeps a pointer to the text and makes no copy, so the text must stay alive until
    // document() has returned. The name is copied.
    TreeReader(std::string_view text, std::string_view name) : m_name(name) {
        yaml_parser_initialize(&m_parser);
        yaml_parser_set_input_string(&m_parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~TreeReader() { yaml_parser_delete(&m_parser); }
    // The parser owns buffers that the destructor frees, so a copy would free them a second time.
    TreeReader(const TreeReader&) = delete;
    TreeReader& operator=(const TreeReader&) = delete;

    // The one document of the stream; an empty stream has none.
    std::optional<Node> document() {
        expect(next(), YAML_STREAM_START_EVENT);
        // A text that is empty or holds nothing but comments ends the stream right after its
        // start.
        Event event = next();
        if (event.get().type == YAML_STREAM_END_EVENT) {
            return std::nullopt;
        }
        expect(std::move(event), YAML_DOCUMENT_START_EVENT);
        Node root = node(next(), 0);
        expect(next(), YAML_DOCUMENT_END_EVENT);
        // One more event has to be read to see that nothing follows: a second document after "---"
        // would show up here.
        Event end = next();
        if (end.get().type != YAML_STREAM_END_EVENT) {
            throw RulesFileError(m_name, position_of(end.get().start_mark), "a rules file holds one YAML document");
        }
        return root;
    }

private:
    // Owns one libyaml event and frees it. m_valid is set once the parser has filled the event, so
    // one that was never filled is not freed.
    class Event {
    public:
        Event() = default;
        // The moved-from event gives up ownership, or both destructors would free the same data.
        Event(Event&& other) noexcept : m_event(other.m_event), m_valid(other.m_valid) { other.m_valid = false; }
        Event& operator=(Event&&) = delete;
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;
        ~Event() {
            if (m_valid) {
                yaml_event_delete(&m_event);
            }
        }
        yaml_event_t* fill() { return &m_event; }
        void made() { m_valid = true; }
        const yaml_event_t& get() const { return m_event; }

    private:
        yaml_event_t m_event{};
        bool m_valid = false;
    };

    Event next() {
        Event event;
        // On failure the event is not marked as made, and the parser itself holds the problem and
        // its place.
        if (yaml_parser_parse(&m_parser, event.fill()) == 0) {
            const std::string problem = m_parser.problem != nullptr ? m_parser.problem : "not YAML";
            throw RulesFileError(m_name, position_of(m_parser.problem_mark), "YAML syntax: " + problem);
        }
        event.made();
        return event;
    }

    // Takes the event over, so it is freed on return whether or not its type fits.
    void expect(Event event, yaml_event_type_t type) {
        if (event.get().type != type) {
            throw RulesFileError(m_name, position_of(event.get().start_mark), "unexpected YAML here");
        }
    }

    // Builds the node that starts with `event` and reads on to the end of that node, calling
    // itself for what lies inside. When it returns, the next event is the one after the node.
    Node node(Event event, std::size_t depth) {
        const yaml_event_t& e = event.get();
        Node result;
        result.at = position_of(e.start_mark);
        // The root has depth 0, so depth 32 is still accepted and 33 is refused. The check comes
        // before any child is read, which bounds the recursion.
        if (depth > MAX_DEPTH) {
            throw RulesFileError(m_name, result.at, "the YAML is nested too deeply");
        }
        switch (e.type) {
            case YAML_SCALAR_EVENT:
                // Scalars stay plain text without YAML types or quoting: an unquoted null is the
                // text "null" and can name a kind, and 1 and "1" are the same. A value left out is
                // an empty text.
                result.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                return result;
            case YAML_SEQUENCE_START_EVENT:
                result.type = Node::Type::Sequence;
                // The loop ends at the event that closes the sequence; a list broken off earlier
                // makes next() throw.
                for (;;) {
                    Event item = next();
                    if (item.get().type == YAML_SEQUENCE_END_EVENT) {
                        return result;
                    }
                    result.items.push_back(node(std::move(item), depth + 1));
                }
            case YAML_MAPPING_START_EVENT:
                result.type = Node::Type::Mapping;
                {
                    // Each key once: a reader that kept the first or the last of two would guess.
                    std::unordered_map<std::string, std::size_t> lines;
                    for (;;) {
                        // Within a mapping the events alternate between a key and its value, so
                        // this reads either a key or the end.
                        Event key = next();
                        if (key.get().type == YAML_MAPPING_END_EVENT) {
                            return result;
                        }
                        Node name = node(std::move(key), depth + 1);
                        if (name.type != Node::Type::Scalar) {
                            throw RulesFileError(m_name, name.at, "a key is a plain name");
                        }
                        if (const auto [first, added] = lines.emplace(name.text, name.at.line); !added) {
                            throw RulesFileError(m_name, name.at,
                                                 "the key '" + escape_control_characters(name.text) +
                                                     "' is given twice (first on line " +
                                                     std::to_string(first->second) + ")");
                        }
                        // The value's events follow those of the key, so the key must be read
                        // completely first. Both are stored only once the pair is whole.
                        Node value = node(next(), depth + 1);
                        result.keys.push_back(std::move(name));
                        result.values.push_back(std::move(value));
                    }
                }
            case YAML_ALIAS_EVENT:
                // The tree records no anchors, so an alias could not be resolved to its node.
                throw RulesFileError(m_name, result.at, "YAML aliases are not used in a rules file");
            default:
                throw RulesFileError(m_name, result.at, "unexpected YAML here");
        }
    }

    std::string m_name;
    yaml_parser_t m_parser{};
};

// Checks the tree against the form of a rules file and builds the rules. They copy what they need,
// so the tree may go once read() has returned.
class Interpreter {
public:
    explicit Interpreter(std::string_view name) : m_name(name) {}

    RulesFile read(const std::optional<Node>& root) {
        RulesFile file;
        file.name = m_name;
        if (!root || root->type != Node::Type::Mapping) {
            throw RulesFileError(m_name, root ? root->at : Position{1, 1},
                                 "a rules file is a map that starts with 'version: 1'");
        }
        const Node* version = nullptr;
        const Node* tables = nullptr;
        // The two keys may come in either order, so they are only picked up here and checked after
        // the loop.
        for (const auto& [key, value] : members_of(*root)) {
            if (key.text == "version") {
                version = &value;
            } else if (key.text == "tables") {
                tables = &value;
            } else {
                fail(key, "unknown key '" + escape_control_characters(key.text) +
                              "' (a rules file has 'version' and 'tables')");
            }
        }
        if (version == nullptr) {
            throw RulesFileError(m_name, root->at, "'version: 1' is missing");
        }
        // The text is compared, not a number, so "1.0" and "01" are refused.
        if (version->type != Node::Type::Scalar || version->text != "1") {
            fail(*version, "the version is 1");
        }
        // A file with a version alone is valid and has no rules. With 'tables:' and nothing after
        // it, the value is an empty scalar, which the next check refuses.
        if (tables == nullptr) {
            return file;
        }
        if (tables->type != Node::Type::Mapping) {
            fail(*tables, "'tables' is a map from table name to its columns");
        }
        // The tables keep the order of the file, which is also the order they are run in.
        for (const auto& [name, columns] : members_of(*tables)) {
            file.tables.push_back(table(name, columns));
        }
        return file;
    }

private:
    // Being [[noreturn]], it lets kind() end in a call to it without returning a value.
    [[noreturn]] void fail(const Node& node, const std::string& message) const {
        throw RulesFileError(m_name, node.at, message);
    }

    // A name must match exactly, so "Email" is unknown. A list or map is refused here as well,
    // without a name to quote.
    Kind kind(const Node& node) const {
        if (node.type == Node::Type::Scalar) {
            for (const auto& [kind, name] : KINDS) {
                if (node.text == name) {
                    return kind;
                }
            }
        }
        fail(node,
             "unknown kind" +
                 (node.type == Node::Type::Scalar ? " '" + escape_control_characters(node.text) + "'" : std::string()) +
                 " (kinds: " + kind_names() + ", or json:)");
    }

    TableRules table(const Node& name, const Node& body) const {
        TableRules rules;
        rules.table = name.text;
        rules.at = name.at;
        if (body.type != Node::Type::Mapping) {
            fail(body, "table '" + escape_control_characters(name.text) + "' is a map from column name to kind");
        }
        const RuleDeclaration* built_in = TablesFactory::find(rules.table);
        for (const auto& [key, value] : members_of(body)) {
            // "files" is the list of databases only when its value is a sequence: 'files:
            // [history.db]' limits the table to that database, while 'files: text' is the rule for
            // a column named files.
            if (key.text == "files" && value.type == Node::Type::Sequence) {
                for (const Node& file : value.items) {
                    if (file.type != Node::Type::Scalar || file.text.empty()) {
                        fail(file, "'files' lists database file names");
                    }
                    rules.files.push_back(file.text);
                }
                continue;
            }
            rules.columns.push_back(column(rules.table, built_in, key, value));
        }
        return rules;
    }

    // Reads one column in one of two forms: 'name: kind' for the whole cell, or 'name:' with a
    // 'json:' map for members in it. In the second form rule.kind stays unset, which is how a user
    // of the rule tells them apart.
    ColumnRule column(const std::string& table, const RuleDeclaration* built_in, const Node& key,
                      const Node& value) const {
        ColumnRule rule;
        rule.column = key.text;
        rule.at = key.at;
        const bool built_in_column =
            built_in != nullptr &&
            std::find(built_in->columns.begin(), built_in->columns.end(), rule.column) != built_in->columns.end();
        const std::string named =
            "column '" + escape_control_characters(rule.column) + "' of '" + escape_control_characters(table) + "'";
        if (value.type != Node::Type::Mapping) {
            rule.kind = kind(value);
            // No kind is accepted for a whole column of a built-in rule, not even keep. The kind
            // is read first, so a misspelt one is reported before this clash.
            if (built_in_column) {
                fail(key,
                     named + " is written by the tool's own rule (only JSON members it does not write may be named)");
            }
            return rule;
        }
        // The count is tested first, since front() needs at least one element.
        if (value.keys.size() != 1 || value.keys.front().text != "json" ||
            value.values.front().type != Node::Type::Mapping) {
            fail(value, named + ": a kind, or 'json:' with a map from member path to kind");
        }
        for (const auto& [pointer, member_kind] : members_of(value.values.front())) {
            MemberRule member;
            member.pointer = pointer.text;
            member.at = pointer.at;
            try {
                // The pointer is split into tokens once, here. A failure is reported at the key's
                // place in the YAML.
                member.tokens = json_pointer::parse(member.pointer);
            } catch (const ValueError& error) {
                fail(pointer,
                     "'" + escape_control_characters(member.pointer) + "' is no JSON Pointer: " + error.what());
            }
            // The pointer "" parses to no tokens and would name the whole document.
            if (member.tokens.empty()) {
                fail(pointer, "a member path names a member (\"/name\"); the whole cell takes a kind of its own");
            }
            member.kind = kind(member_kind);
            if (built_in_column) {
                // A built-in rule that lists the column but no members for it writes the whole
                // cell, which leaves no member free for the file.
                const bool whole = std::none_of(built_in->members.begin(), built_in->members.end(),
                                                [&](const MemberWrite& write) { return write.column == rule.column; });
                const bool written =
                    whole ||
                    std::any_of(built_in->members.begin(), built_in->members.end(), [&](const MemberWrite& write) {
                        // Otherwise only the members that the built-in rule writes are closed:
                        // where it writes "/user", the file may not name "/user" too. Writes to
                        // other columns of the table do not count.
                        return write.column == rule.column &&
                               json_pointer::overlaps(json_pointer::parse(write.pointer), member.tokens);
                    });
                if (written) {
                    fail(pointer, "member '" + escape_control_characters(member.pointer) + "' of " + named +
                                      " is written by the tool's own rule");
                }
            }
            rule.members.push_back(std::move(member));
        }
        return rule;
    }

    std::string m_name;
};

}  // namespace

// Uses the kind's number as an index, which holds because the assertion on KINDS ties each row to
// its kind.
std::string_view kind_name(Kind kind) {
    return KINDS[static_cast<std::size_t>(kind)].second;
}

// Gives the names in table order, as in "keep, null, empty", for the message about an unknown
// kind.
std::string kind_names() {
    std::string names;
    for (const auto& [kind, name] : KINDS) {
        names += names.empty() ? "" : ", ";
        names += name;
    }
    return names;
}

// Without a list of files the rules apply to every database. Otherwise the name must match
// exactly; patterns are not expanded.
bool TableRules::applies_to(std::string_view database_file) const {
    return files.empty() || std::find(files.begin(), files.end(), database_file) != files.end();
}

// Returns nullptr when the file does not name the column. The pointer leads into `columns` and is
// good only while that list is unchanged.
const ColumnRule* TableRules::find(std::string_view column) const {
    for (const ColumnRule& rule : columns) {
        if (rule.column == column) {
            return &rule;
        }
    }
    return nullptr;
}

// The first match is the only one: a table name given twice in a file is refused, and
// combine_rules() merges tables of the same name.
const TableRules* RulesFile::find(std::string_view table) const {
    for (const TableRules& rules : tables) {
        if (rules.table == table) {
            return &rules;
        }
    }
    return nullptr;
}

// Puts the place in front, as in "rules.yaml:3:5: ...". The message is added as it is, so a caller
// that quotes text from the file must escape it first.
RulesFileError::RulesFileError(std::string_view file, Position at, const std::string& message)
    : Error("RulesFileError", escape_control_characters(file) + ":" + std::to_string(at.line) + ":" +
                                  std::to_string(at.column) + ": " + message) {}

RulesFile parse_rules(std::string_view text, std::string_view name) {
    TreeReader reader(text, name);
    return Interpreter(name).read(reader.document());
}

// Merges the files in the order given, the later one winning column by column. If the first has a:
// text and the second a: token and b: email for the same table, the result has a: token and b:
// email, and one refinement line for a. A single file is returned as it is, and no files give an
// empty result.
RulesFile combine_rules(std::vector<RulesFile> files) {
    if (files.size() == 1) {
        return std::move(files.front());
    }
    RulesFile combined;
    for (RulesFile& file : files) {
        combined.name += (combined.name.empty() ? "" : ", ") + file.name;
        for (TableRules& later : file.tables) {
            auto earlier = std::find_if(combined.tables.begin(), combined.tables.end(),
                                        [&](const TableRules& table) { return table.table == later.table; });
            // A table seen for the first time is moved over whole, so the tables keep the order in
            // which they first appear.
            if (earlier == combined.tables.end()) {
                combined.tables.push_back(std::move(later));
                continue;
            }
            // A later list replaces the earlier one and then holds for all columns of the merged
            // table: [a.db] followed by [b.db] leaves b.db. A later file without a list keeps the
            // earlier limit.
            if (!later.files.empty()) {
                earlier->files = std::move(later.files);
            }
            for (ColumnRule& column : later.columns) {
                // The rule is replaced as a whole. JSON members of the earlier rule are not merged
                // into the later one.
                auto replaced = std::find_if(earlier->columns.begin(), earlier->columns.end(),
                                             [&](const ColumnRule& rule) { return rule.column == column.column; });
                if (replaced == earlier->columns.end()) {
                    earlier->columns.push_back(std::move(column));
                    continue;
                }
                // The line must be built before the column is moved from, as it uses the column's
                // name.
                combined.refinements.push_back("[RulesFile] table '" + later.table + "', column '" + column.column +
                                               "': the rule of '" + file.name +
                                               "' replaces the one of an earlier rules file");
                *replaced = std::move(column);
            }
        }
    }
    return combined;
}

// Binary mode hands the bytes to the parser unchanged. A file that cannot be opened has no
// position to report, so that error carries the path alone. An empty file gives an empty text,
// which read() refuses.
RulesFile read_rules_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw RulesFileError("cannot read the rules file '" + path.string() + "'");
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until this call has returned, which is as long as the parser
    // needs it.
    return parse_rules(text.str(), path.string());
}

}  // namespace sanitize::user_rules
