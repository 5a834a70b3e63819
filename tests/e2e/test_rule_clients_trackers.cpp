// Clients and trackers: proxies get new bind addresses, fixed ports and new local networks;
// tracker connections get new hosts and ports unless they point at the management host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rules_harness.hpp"

namespace {

using namespace testing_support;
namespace json = sanitize::json;
using sanitize::CellValue;

// Runs the sanitizer on small clients and trackers tables and checks the copy it leaves. Each test
// fills its own SanitizerCase through exec, calls run once, and checks for success or for a
// failure kind before it looks at any cell. Random-looking results such as hosts, ports and
// networks are checked by form, while fixed ports, member order and untouched values are compared
// exactly. The malformed-input tests expect a named error kind, and a fresh case per input keeps
// one ended run from affecting the next.
constexpr const char* CLIENTS_TABLE =
    "CREATE TABLE clients (id INTEGER PRIMARY KEY, _type TEXT, name TEXT, advanced_settings TEXT);";
constexpr const char* TRACKERS_TABLE = "CREATE TABLE trackers (id INTEGER PRIMARY KEY, name TEXT, body_json TEXT);";

// Reads from the copy, so it has a result only after run. The id is the primary key and selects at
// most one row.
json::Value settings_of_client(SanitizerCase& run, int id) {
    return json_of(run.copy().scalar("SELECT advanced_settings FROM clients WHERE id = " + std::to_string(id)));
}

json::Value body_of_tracker(SanitizerCase& run, int id) {
    return json_of(run.copy().scalar("SELECT body_json FROM trackers WHERE id = " + std::to_string(id)));
}

// The fatal checks here leave only this helper, so a calling test continues with its remaining
// checks after a failure.
void expect_networks(const json::Value& settings, std::size_t count) {
    const auto& networks = member(settings, "proxyServerLocalAddrs");
    ASSERT_TRUE(networks.is_array()) << json::dump(settings);
    ASSERT_EQ(networks.as_array().size(), count) << json::dump(settings);
    for (const auto& network : networks.as_array()) {
        ASSERT_TRUE(network.is_string());
        const std::string& text = network.as_string();
        // Guards the substr calls below: for a text shorter than three characters the unsigned
        // size() - 3 would wrap around and substr would throw.
        ASSERT_GT(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 3), "/32") << text;
        EXPECT_TRUE(is_ipv4(text.substr(0, text.size() - 3))) << text;
    }
}

TEST(ClientsRule, EmptyTablesLogTraceOnly) {
    SanitizerCase run;
    run.exec(CLIENTS_TABLE);
    run.exec(TRACKERS_TABLE);
    run.run();
    ASSERT_TRUE(succeeded(run));
    // The trace line is logged once per table, even when the table has no rows.
    EXPECT_EQ(trace_count(run.log(), "ClientsTable"), 1u);
    EXPECT_EQ(trace_count(run.log(), "TrackersTable"), 1u);
    EXPECT_TRUE(table_warnings(run.log()).empty());
}

TEST(ClientsRule, ProxyGetsNewBindingsFixedPortsAndNetworks) {
    SanitizerCase run;
    run.exec(CLIENTS_TABLE);
    run.exec(R"(INSERT INTO clients VALUES (1, 'ProxyModel', 'dmz-proxy', '{"logLevel": "debug",
        "bindInterfaces": [{"address": "bind-a.corp.io", "port": 3839, "name": "eth0"},
                           {"name": "eth1", "port": 1, "address": "bind-b.corp.io"},
                           {"address": "bind-c.corp.io", "port": 3841}],
        "bindInterface": "bind-a.corp.io", "socksServerPort": 1081, "bindPort": 4000,
        "proxyServerLocalAddrs": ["10.20.30.60/32", "10.20.30.61/32"], "note": "caf\u00e9"}'))");
    run.run();
    ASSERT_TRUE(succeeded(run));

    const auto settings = settings_of_client(run, 1);
    // keys_of is compared as an ordered list: replacing a member must keep its place among the
    // others.
    EXPECT_EQ(keys_of(settings),
              (std::vector<std::string>{"logLevel", "bindInterfaces", "bindInterface", "socksServerPort", "bindPort",
                                        "proxyServerLocalAddrs", "note"}));
    const auto& bindings = member(settings, "bindInterfaces").as_array();
    ASSERT_EQ(bindings.size(), 3u);
    // Member order differs between the bindings on purpose, and the third has no name: replacement
    // must neither reorder members nor add a name.
    const std::vector<std::string> binding_keys[] = {
        {"address", "port", "name"}, {"name", "port", "address"}, {"address", "port"}};
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        SCOPED_TRACE("binding " + std::to_string(i));
        EXPECT_EQ(keys_of(bindings[i]), binding_keys[i]);
        const std::string address = text_member(bindings[i], "address");
        EXPECT_TRUE(is_ipv4(address)) << address;
        EXPECT_TRUE(is_port(integer_member(bindings[i], "port")));
    }
    EXPECT_EQ(text_member(bindings[0], "name"), "eth0");
    EXPECT_EQ(text_member(bindings[1], "name"), "eth1");
    // The top-level bindInterface has to follow the first binding's new address, otherwise the
    // settings would name an address that none of the bindings holds.
    EXPECT_EQ(text_member(settings, "bindInterface"), text_member(bindings[0], "address"));
    // Unlike the ports of the bindings, these two are constants: 1081 becomes 1080 and 4000
    // becomes 3328.
    EXPECT_EQ(integer_member(settings, "socksServerPort"), 1080);
    EXPECT_EQ(integer_member(settings, "bindPort"), 3328);
    // Two networks went in, so two must come out, though their texts are new.
    expect_networks(settings, 2);
    EXPECT_EQ(text_member(settings, "logLevel"), "debug");
    // The raw cell is searched instead of the parsed value, because parsing turns the escape into
    // a letter and would hide a change in how non-ASCII text is written.
    const std::string cell = text_of(run.copy().scalar("SELECT advanced_settings FROM clients"));
    EXPECT_NE(cell.find(R"("note": "caf\u00e9")"), std::string::npos) << cell;
    EXPECT_EQ(run.copy().text("SELECT name FROM clients"), "dmz-proxy");
}

// Members the rule sets but the settings lacked go after the others, in the order of setting;
// the count of "proxyServerLocalAddrs" is its length whatever it held.
TEST(ClientsRule, MissingMembersAreAppendedAndLocalAddressCountIsKept) {
    struct Case {
        const char* settings;
        // Expected order of the top-level members after the run: first those the input had, then
        // the added ones.
        std::vector<std::string> keys;
        // Expected member order of the first binding.
        std::vector<std::string> binding_keys;
        std::size_t networks;
    };
    const Case cases[] = {
        {R"({"proxyServerLocalAddrs": [], "bindInterfaces": [{"name": "lan"}]})",
         {"proxyServerLocalAddrs", "bindInterfaces", "bindInterface", "socksServerPort", "bindPort"},
         {"name", "address", "port"},
         0},
        {R"({"bindPort": "x", "bindInterfaces": [{"port": null}], "proxyServerLocalAddrs": ["a", "b", "c"]})",
         {"bindPort", "bindInterfaces", "proxyServerLocalAddrs", "bindInterface", "socksServerPort"},
         {"port", "address"},
         3},
        {R"({"bindInterfaces": [{}], "proxyServerLocalAddrs": "ab\u00e9"})",
         {"bindInterfaces", "proxyServerLocalAddrs", "bindInterface", "socksServerPort", "bindPort"},
         {"address", "port"},
         3},  // a text counts its characters, not its bytes
        {R"({"bindInterfaces": [{}], "proxyServerLocalAddrs": {"x": 1, "y": 2}})",
         {"bindInterfaces", "proxyServerLocalAddrs", "bindInterface", "socksServerPort", "bindPort"},
         {"address", "port"},
         2},
    };
    SanitizerCase run;
    run.exec(CLIENTS_TABLE);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Ids start at 1, so case i is read back as client i + 1 below.
        run.exec("INSERT INTO clients VALUES (?, 'ProxyModel', 'p', ?)",
                 {static_cast<std::int64_t>(i + 1), std::string(cases[i].settings)});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].settings);
        const auto settings = settings_of_client(run, static_cast<int>(i + 1));
        EXPECT_EQ(keys_of(settings), cases[i].keys);
        expect_networks(settings, cases[i].networks);
        // Each case has exactly one binding; at(0) throws if the rule has dropped it, where
        // operator[] would be undefined.
        const auto& binding = member(settings, "bindInterfaces").as_array().at(0);
        EXPECT_EQ(keys_of(binding), cases[i].binding_keys) << "a new address goes before a new port";
        EXPECT_TRUE(is_port(integer_member(binding, "port")));
        // Holds also when both members were missing: the new top-level address is the one given to
        // the binding.
        EXPECT_EQ(text_member(settings, "bindInterface"), text_member(binding, "address"));
        EXPECT_EQ(integer_member(settings, "socksServerPort"), 1080);
        EXPECT_EQ(integer_member(settings, "bindPort"), 3328);
    }
}

// Only rows whose _type is exactly "ProxyModel" are read beyond _type.
TEST(ClientsRule, RowsThatAreNotProxiesStayAsTheyAre) {
    // Near misses of the type name: another model, null, different case, a trailing blank, and a
    // number, which the TEXT column stores as '1'.
    const std::vector<CellValue> types = {std::string("ClientModel"), std::monostate{}, std::string("proxymodel"),
                                          std::string("ProxyModel "), std::int64_t{1}};
    // Written without blanks after colons and commas, so merely parsing and writing it back in the
    // tool's style would already change the text.
    const std::string untouched = R"({"bindInterfaces":[{"address":"203.0.113.9","port":1}],"x":1})";
    SanitizerCase run;
    run.exec(CLIENTS_TABLE);
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Rows with odd i hold text that is not JSON and would end the run if it were parsed; rows
        // with even i hold settings that a proxy would have had replaced.
        run.exec("INSERT INTO clients VALUES (?, ?, 'agent', ?)",
                 {static_cast<std::int64_t>(i + 1), types[i], i % 2 ? std::string("not json {") : untouched});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (std::size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        // Compares the whole cell, including its storage class, and not the parsed JSON.
        EXPECT_EQ(run.copy().scalar("SELECT advanced_settings FROM clients WHERE id = " + std::to_string(i + 1)),
                  CellValue(i % 2 ? std::string("not json {") : untouched));
    }
}

// Without _type no row can be recognized as a proxy, so the table is passed over without an error.
// The second row is not JSON, which shows that the settings are not parsed.
TEST(ClientsRule, TableWithoutTypeColumnIsLeftAlone) {
    SanitizerCase run;
    run.exec("CREATE TABLE clients (id INTEGER PRIMARY KEY, advanced_settings TEXT);");
    run.exec(R"(INSERT INTO clients VALUES (1, '{"bindInterfaces":[{"address":"203.0.113.9"}]}'), (2, 'junk');)");
    run.run();
    ASSERT_TRUE(succeeded(run));
    EXPECT_EQ(trace_count(run.log(), "ClientsTable"), 1u);
    EXPECT_EQ(run.copy().text("SELECT group_concat(advanced_settings, '|') FROM clients"),
              R"({"bindInterfaces":[{"address":"203.0.113.9"}]}|junk)");
}

TEST(ClientsRule, MalformedProxySettingsEndTheRun) {
    struct Case {
        CellValue settings;
        const char* kind;
    };
    // The error kind tells what was wrong: KeyError for a missing bindInterfaces or
    // proxyServerLocalAddrs, ValueError for an empty binding list, which has no first binding to
    // take an address from, and TypeError for a wrong type. A null, number or boolean in
    // proxyServerLocalAddrs has no length to keep. The integer 7 is stored as '7', which parses
    // but is not an object.
    const Case cases[] = {
        {std::monostate{}, "TypeError"},
        {std::int64_t{7}, "TypeError"},
        {std::string("{bindInterfaces: []}"), "JsonDecodeError"},
        {std::string("[]"), "TypeError"},
        {std::string(R"({"proxyServerLocalAddrs": []})"), "KeyError"},
        {std::string(R"({"bindInterfaces": [], "proxyServerLocalAddrs": []})"), "ValueError"},
        {std::string(R"({"bindInterfaces": 5, "proxyServerLocalAddrs": []})"), "TypeError"},
        {std::string(R"({"bindInterfaces": ["eth0"], "proxyServerLocalAddrs": []})"), "TypeError"},
        {std::string(R"({"bindInterfaces": [{}]})"), "KeyError"},
        {std::string(R"({"bindInterfaces": [{}], "proxyServerLocalAddrs": null})"), "TypeError"},
        {std::string(R"({"bindInterfaces": [{}], "proxyServerLocalAddrs": 2})"), "TypeError"},
        {std::string(R"({"bindInterfaces": [{}], "proxyServerLocalAddrs": true})"), "TypeError"},
    };
    for (const Case& c : cases) {
        // std::get throws on a variant holding another type, so values that are not text are shown
        // by their storage class.
        const std::string shown = is_text(c.settings) ? std::get<std::string>(c.settings) : storage_class(c.settings);
        SCOPED_TRACE(shown);
        SanitizerCase run;
        run.exec(CLIENTS_TABLE);
        // This row is not a proxy, so its invalid settings do no harm and the error must come from
        // row 2.
        run.exec("INSERT INTO clients VALUES (1, 'ClientModel', 'agent', 'whatever')");
        run.exec("INSERT INTO clients VALUES (2, 'ProxyModel', 'proxy', ?)", {c.settings});
        run.run();
        EXPECT_TRUE(failed_with(run, c.kind));
    }
}

TEST(ClientsRule, ProxyTableWithoutIdEndsTheRun) {
    SanitizerCase run;
    run.exec("CREATE TABLE clients (_type TEXT, advanced_settings TEXT);");
    // The settings themselves are acceptable: one empty binding and an empty network list. Only
    // the missing id, needed to write the row back, is left to end the run.
    run.exec(R"(INSERT INTO clients VALUES ('ProxyModel', '{"bindInterfaces": [{}], "proxyServerLocalAddrs": []}');)");
    run.run();
    EXPECT_TRUE(failed_with(run, "MissingColumnError"));
}

TEST(TrackersRule, ConnectionsGetNewAddressesUnlessTheyPointAtManagementHost) {
    SanitizerCase run;
    run.exec(TRACKERS_TABLE);
    // A host counts as the management host in three ways: a text that contains the marker
    // anywhere, a list with an element equal to it, or an object with a member of that name. The
    // connections cover each way and its near misses.
    run.exec(R"(INSERT INTO trackers VALUES (1, 'main', '{"addresses": [
        {"host": "tracker.corp.io", "port": 3000, "secure": true},
        {"host": "MANAGEMENT_HOST", "port": 3001},
        {"port": 3002, "host": "https://MANAGEMENT_HOST:443/x"},
        {"host": "management_host", "port": 3003},
        {"host": "tracker2.corp.io"},
        {"host": ["MANAGEMENT_HOST", 1], "port": 3005},
        {"host": {"MANAGEMENT_HOST": 0}, "port": 3006},
        {"host": ["xMANAGEMENT_HOSTx"], "port": 3007},
        {"host": {"other": "MANAGEMENT_HOST"}, "port": 3008}
      ], "name": "primary"}'))");
    run.run();
    ASSERT_TRUE(succeeded(run));

    const auto body = body_of_tracker(run, 1);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"addresses", "name"}));
    const auto& connections = member(body, "addresses").as_array();
    // Must be fatal: the loop below indexes expected by position and would read past its nine
    // entries if there were more connections.
    ASSERT_EQ(connections.size(), 9u);
    struct Expected {
        bool kept;
        const char* kept_text;          // the connection as written back when kept
        std::vector<std::string> keys;  // member order when replaced
    };
    const Expected expected[] = {
        {false, "", {"host", "port", "secure"}},
        {true, R"({"host": "MANAGEMENT_HOST", "port": 3001})", {}},
        {true, R"({"port": 3002, "host": "https://MANAGEMENT_HOST:443/x"})", {}},
        {false, "", {"host", "port"}},  // the marker is case-sensitive
        {false, "", {"host", "port"}},  // a connection without port gains one last
        {true, R"({"host": ["MANAGEMENT_HOST", 1], "port": 3005})", {}},
        {true, R"({"host": {"MANAGEMENT_HOST": 0}, "port": 3006})", {}},
        {false, "", {"host", "port"}},  // an element that only contains the marker does not count
        {false, "", {"host", "port"}},  // a member value that is the marker does not count
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        if (expected[i].kept) {
            // The dump covers member order and the port as well, so a kept connection must lose or
            // gain nothing.
            EXPECT_EQ(json::dump(connections[i]), expected[i].kept_text);
        } else {
            // In connection 0 the extra member secure stays after host and port, and connection 4,
            // which had only a host, ends up with both.
            EXPECT_EQ(keys_of(connections[i]), expected[i].keys);
            EXPECT_TRUE(is_ipv4(text_member(connections[i], "host"))) << json::dump(connections[i]);
            EXPECT_TRUE(is_port(integer_member(connections[i], "port"))) << json::dump(connections[i]);
        }
    }
    // Checks the kind of the value only, not that it is still true.
    EXPECT_EQ(member(connections[0], "secure").is_bool(), true);
}

// Every row is written back in the tool's JSON style, also when no connection changed.
TEST(TrackersRule, BodiesWithoutListOrWithoutReplaceableConnections) {
    struct Case {
        CellValue body;
        const char* expected;  // exact text, or "" when checked as a single replaced connection
    };
    // A body without addresses is itself one connection, as in the first case. An empty text or
    // empty object under addresses is accepted like an empty list and written back unchanged,
    // while filled ones end the run. The last case is JSON stored as a UTF-16LE blob, which is
    // decoded before parsing; its host contains the marker, so it stays.
    const Case cases[] = {
        {std::string(R"({"host":"tracker.corp.io","port":3000,"secure":true})"), ""},
        {std::string(R"({"addresses":[],"z":"\u00fc"})"), R"({"addresses": [], "z": "\u00fc"})"},
        {std::string(R"({"addresses":""})"), R"({"addresses": ""})"},
        {std::string(R"({"addresses":{}})"), R"({"addresses": {}})"},
        {std::string(R"({"addresses":[{"host":"MANAGEMENT_HOST","port":1}]})"),
         R"({"addresses": [{"host": "MANAGEMENT_HOST", "port": 1}]})"},
        {utf16le_blob(R"({"host": "MANAGEMENT_HOST:1", "port": 5})"), R"({"host": "MANAGEMENT_HOST:1", "port": 5})"},
    };
    SanitizerCase run;
    run.exec(TRACKERS_TABLE);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        run.exec("INSERT INTO trackers VALUES (?, 't', ?)", {static_cast<std::int64_t>(i + 1), cases[i].body});
    }
    run.run();
    ASSERT_TRUE(succeeded(run));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("tracker " + std::to_string(i + 1));
        const auto cell = run.copy().scalar("SELECT body_json FROM trackers WHERE id = " + std::to_string(i + 1));
        // The replaced connection has a new host and port that cannot be predicted, so it is
        // checked by form instead of by exact text.
        if (std::string(cases[i].expected).empty()) {
            const auto body = json_of(cell);
            EXPECT_EQ(keys_of(body), (std::vector<std::string>{"host", "port", "secure"}));
            EXPECT_TRUE(is_ipv4(text_member(body, "host")));
            EXPECT_TRUE(is_port(integer_member(body, "port")));
        } else {
            EXPECT_EQ(text_of(cell), cases[i].expected);
        }
    }
}

TEST(TrackersRule, MalformedBodiesEndTheRun) {
    struct Case {
        CellValue body;
        const char* kind;
    };
    // A connection must have a host, hence KeyError without one, but may lack a port. A host that
    // is null, a number or a boolean cannot be searched for the marker, hence TypeError. A filled
    // text or object under addresses is refused too, because its elements are not connection
    // objects.
    const Case cases[] = {
        {std::monostate{}, "TypeError"},
        {2.5, "TypeError"},
        {std::string("{'host': 'x'}"), "JsonDecodeError"},
        {std::string(R"([{"host": "x"}])"), "TypeError"},
        {std::string(R"({"addresses": 5})"), "TypeError"},
        {std::string(R"({"addresses": null})"), "TypeError"},
        {std::string(R"({"addresses": "x"})"), "TypeError"},
        {std::string(R"({"addresses": {"host": "x"}})"), "TypeError"},
        {std::string(R"({"addresses": [1]})"), "TypeError"},
        {std::string(R"({"addresses": [{"port": 1}]})"), "KeyError"},
        {std::string(R"({"port": 1})"), "KeyError"},
        {std::string(R"({"host": null, "port": 1})"), "TypeError"},
        {std::string(R"({"host": 5, "port": 1})"), "TypeError"},
        {std::string(R"({"host": false})"), "TypeError"},
    };
    for (const Case& c : cases) {
        const std::string shown = is_text(c.body) ? std::get<std::string>(c.body) : storage_class(c.body);
        SCOPED_TRACE(shown);
        SanitizerCase run;
        run.exec(TRACKERS_TABLE);
        // A well-formed tracker comes first, so the case shows that one bad row ends the run even
        // when another row could be replaced.
        run.exec(R"(INSERT INTO trackers VALUES (1, 'good', '{"host": "t.corp.io", "port": 1}'))");
        run.exec("INSERT INTO trackers VALUES (2, 'bad', ?)", {c.body});
        run.run();
        EXPECT_TRUE(failed_with(run, c.kind));
    }
}

TEST(TrackersRule, MissingColumnsEndTheRun) {
    // The first schema lacks body_json, the second lacks id. Both hold a row, and the second row's
    // host would be replaced, so the tool needs the id to write it.
    const char* schemas[] = {
        "CREATE TABLE trackers (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO trackers VALUES (1, 'x');",
        R"(CREATE TABLE trackers (name TEXT, body_json TEXT);
           INSERT INTO trackers VALUES ('x', '{"host": "t.corp.io", "port": 1}');)",
    };
    for (const char* schema : schemas) {
        SCOPED_TRACE(schema);
        SanitizerCase run;
        run.exec(schema);
        run.run();
        EXPECT_TRUE(failed_with(run, "MissingColumnError"));
    }
}

}  // namespace
