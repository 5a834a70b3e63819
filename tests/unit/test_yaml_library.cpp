// libyaml, whose event parser reads the rules file: each event carries the line and column of
// its text, a syntax error its position, and duplicate keys pass through for the reader to
// find. Both builds link it (Debian's library on Linux, the cross-built one on Windows).
#include <gtest/gtest.h>
#include <yaml.h>

#include <cstddef>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One parser over a text that stays alive with it; libyaml reads the text in place.
class Parser {
public:
    explicit Parser(std::string_view text) {
        if (yaml_parser_initialize(&parser_) == 0) {
            throw std::bad_alloc();
        }
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_{};
};

// One event as the tests look at it; the value is a scalar's text.
struct Event {
    yaml_event_type_t type = YAML_NO_EVENT;
    std::string value;
    yaml_mark_t start{};
    yaml_mark_t end{};
};

// An event as libyaml hands it out, owning the text it points to.
class RawEvent {
public:
    RawEvent() = default;
    ~RawEvent() { yaml_event_delete(&event_); }
    RawEvent(const RawEvent&) = delete;
    RawEvent& operator=(const RawEvent&) = delete;

    yaml_event_t* get() { return &event_; }

private:
    yaml_event_t event_{};
};

// The events of the text up to the end of the stream, or up to the first error.
std::vector<Event> parse(Parser& parser) {
    std::vector<Event> events;
    for (;;) {
        RawEvent raw;
        if (yaml_parser_parse(parser.get(), raw.get()) == 0) {
            return events;
        }
        const yaml_event_t& parsed = *raw.get();
        Event& event = events.emplace_back(Event{parsed.type, {}, parsed.start_mark, parsed.end_mark});
        if (parsed.type == YAML_SCALAR_EVENT) {
            event.value.assign(reinterpret_cast<const char*>(parsed.data.scalar.value), parsed.data.scalar.length);
        }
        if (event.type == YAML_STREAM_END_EVENT) {
            return events;
        }
    }
}

// The scalars with their value, line and columns (all 0-based), in the order of the text.
struct Scalar {
    std::string value;
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t end_column = 0;
    bool operator==(const Scalar&) const = default;
};

std::vector<Scalar> scalars(const std::vector<Event>& events) {
    std::vector<Scalar> found;
    for (const auto& event : events) {
        if (event.type == YAML_SCALAR_EVENT) {
            EXPECT_EQ(event.start.line, event.end.line) << event.value;
            found.push_back({event.value, event.start.line, event.start.column, event.end.column});
        }
    }
    return found;
}

std::ostream& operator<<(std::ostream& out, const Scalar& s) {
    return out << '"' << s.value << "\" at " << s.line << ':' << s.column << '-' << s.end_column;
}

TEST(YamlLibrary, EventsCarryTheLineAndColumnOfTheirText) {
    const std::vector<Scalar> expected{
        {"rules", 0, 0, 5},    {"table", 1, 4, 9},  {"devices", 1, 11, 18},
        {"columns", 2, 4, 11}, {"name", 2, 14, 18}, {"address", 2, 20, 29},
    };
    // A file written on Windows has the same lines: CR LF is one line break.
    for (const std::string_view text : {"rules:\n  - table: devices\n    columns: [name, \"address\"]\n",
                                        "rules:\r\n  - table: devices\r\n    columns: [name, \"address\"]\r\n"}) {
        SCOPED_TRACE(text);
        Parser parser(text);
        const auto events = parse(parser);
        ASSERT_EQ(parser.get()->error, YAML_NO_ERROR) << parser.get()->problem;
        EXPECT_EQ(scalars(events), expected);

        std::vector<yaml_event_type_t> types;
        for (const auto& event : events) {
            types.push_back(event.type);
        }
        const std::vector<yaml_event_type_t> expected_types{
            YAML_STREAM_START_EVENT,   YAML_DOCUMENT_START_EVENT, YAML_MAPPING_START_EVENT, YAML_SCALAR_EVENT,
            YAML_SEQUENCE_START_EVENT, YAML_MAPPING_START_EVENT,  YAML_SCALAR_EVENT,        YAML_SCALAR_EVENT,
            YAML_SCALAR_EVENT,         YAML_SEQUENCE_START_EVENT, YAML_SCALAR_EVENT,        YAML_SCALAR_EVENT,
            YAML_SEQUENCE_END_EVENT,   YAML_MAPPING_END_EVENT,    YAML_SEQUENCE_END_EVENT,  YAML_MAPPING_END_EVENT,
            YAML_DOCUMENT_END_EVENT,   YAML_STREAM_END_EVENT,
        };
        ASSERT_EQ(types, expected_types);
        // The block sequence starts at its first '-', the flow sequence at its '['.
        EXPECT_EQ(events[4].start.line, 1U);
        EXPECT_EQ(events[4].start.column, 2U);
        EXPECT_EQ(events[9].start.line, 2U);
        EXPECT_EQ(events[9].start.column, 13U);
    }
}

TEST(YamlLibrary, DuplicateKeysPassThroughForTheReaderToFind) {
    Parser parser("table: devices\ntable: folders\n");
    const auto events = parse(parser);
    ASSERT_EQ(parser.get()->error, YAML_NO_ERROR) << parser.get()->problem;
    const std::vector<Scalar> expected{
        {"table", 0, 0, 5},
        {"devices", 0, 7, 14},
        {"table", 1, 0, 5},
        {"folders", 1, 7, 14},
    };
    EXPECT_EQ(scalars(events), expected);
}

TEST(YamlLibrary, ASyntaxErrorNamesItsPosition) {
    const struct {
        const char* text = nullptr;
        yaml_error_type_t error = YAML_NO_ERROR;
        std::string problem;
        std::size_t line = 0;
        std::size_t column = 0;
        std::string context;
        std::size_t context_line = 0;
        std::size_t context_column = 0;
    } cases[]{
        // A key indented less than the list item it belongs to.
        {"rules:\n  - table: devices\n  columns: [name]\n", YAML_PARSER_ERROR, "did not find expected '-' indicator", 2,
         2, "while parsing a block collection", 1, 2},
        // A flow sequence that is never closed.
        {"rules:\n  - table: devices\n    columns: [name, address\n", YAML_PARSER_ERROR,
         "did not find expected ',' or ']'", 3, 0, "while parsing a flow sequence", 2, 13},
        // A tab where YAML allows only spaces.
        {"rules:\n\t- table: devices\n", YAML_SCANNER_ERROR, "found character that cannot start any token", 1, 0,
         "while scanning for the next token", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parser parser(c.text);
        const auto events = parse(parser);
        const yaml_parser_t& state = *parser.get();
        ASSERT_EQ(state.error, c.error);
        ASSERT_NE(state.problem, nullptr);
        EXPECT_EQ(state.problem, c.problem);
        EXPECT_EQ(state.problem_mark.line, c.line);
        EXPECT_EQ(state.problem_mark.column, c.column);
        ASSERT_NE(state.context, nullptr);
        EXPECT_EQ(state.context, c.context);
        EXPECT_EQ(state.context_mark.line, c.context_line);
        EXPECT_EQ(state.context_mark.column, c.context_column);
        ASSERT_FALSE(events.empty());
        EXPECT_NE(events.back().type, YAML_STREAM_END_EVENT);
    }
}

TEST(YamlLibrary, ReportsTheVersionItWasBuiltFrom) {
    int major = -1;
    int minor = -1;
    int patch = -1;
    yaml_get_version(&major, &minor, &patch);
    EXPECT_EQ(yaml_get_version_string(),
              std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch));
    // Debian 12 has 0.2.5, whose marks and messages the tests above expect.
    EXPECT_GE(major * 10000 + minor * 100 + patch, 205);
}

}  // namespace
