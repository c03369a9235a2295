/*
 * Tests for the JSON layer. Enum and Record specializations describe how Op, Rule and Box map to
 * JSON: variant names by enum index, and fields as required, defaulted or optional in tuple order.
 * parse reads text and reports each error with exact wording, line and column; from_value reads an
 * already parsed Value with the same wording but no position. format_float, to_pretty and
 * to_compact cover writing.
 */
#include "support/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ravo::json {
namespace {

// The enum's order must match the names array of Enum<Op>, which maps eq to "eq" and gte to "gte".
enum class Op : std::uint8_t { eq, gte };

// Every field is required in Record<Rule>, so a nested object without "op" fails, with the
// position of its own closing brace.
struct Rule {
    bool enabled = false;
    Op op = Op::eq;
    std::uint32_t value = 0;
};

// Only name is required. A missing keys or rule keeps the value given here, and a missing or null
// note stays empty.
struct Box {
    std::string name;
    std::vector<std::uint8_t> keys;
    Rule rule;
    std::optional<std::string> note;
};

}  // namespace

// The specializations sit in ravo::json, outside the anonymous namespace, because a specialization
// must be declared in its template's namespace.
template <>
struct Enum<Op> {
    static constexpr std::array<std::string_view, 2> names{"eq", "gte"};
};
template <>
struct Record<Rule> {
    // This name appears in messages such as "expected struct Box".
    static constexpr std::string_view name = "Rule";
    // Tuple order sets the positions in array form and the order in which fields are written.
    static constexpr auto fields = std::make_tuple(required("enabled", &Rule::enabled), required("op", &Rule::op),
                                                   required("value", &Rule::value));
};
template <>
struct Record<Box> {
    static constexpr std::string_view name = "Box";
    // In array form all four positions are needed even though note is optional, and a nullopt note
    // is written as null.
    static constexpr auto fields = std::make_tuple(required("name", &Box::name), defaulted("keys", &Box::keys),
                                                   defaulted("rule", &Box::rule), optional("note", &Box::note));
};

namespace {

struct TextCase {
    const char* what;
    std::string text;
    std::string error;  // empty: the text reads
};

// Each row pins the wording and the position of one reader error.
const TextCase text_cases[] = {
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"white space only: last line and its length", "  \n  ", "EOF while parsing a value at line 2 column 2"},
    {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"garbage after the record", R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
    {"repeated own key: closing quote of the repeat", R"({"name":"a","name":"b"})",
     "duplicate field `name` at line 1 column 18"},
    {"repeated unknown key is fine", R"({"x":1,"x":[2],"name":"a"})", ""},
    {"missing required key: closing brace", "{}", "missing field `name` at line 1 column 2"},
    {"null for a text", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
    {"integer for a text", R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
    {"map for a text: byte before the brace", R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
    {"sequence for a text", R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
    {"string for a boolean", R"({"name":"a","rule":{"enabled":"yes","op":"eq","value":1}})",
     "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
    {"u8 above range", R"({"name":"a","keys":[1,256]})", "invalid value: integer `256`, expected u8 at line 1 column 25"},
    {"negative u8", R"({"name":"a","keys":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 22"},
    {"whole float for u8", R"({"name":"a","keys":[4.0]})",
     "invalid type: floating point `4.0`, expected u8 at line 1 column 23"},
    {"exponent for u8", R"({"name":"a","keys":[1e2]})",
     "invalid type: floating point `100.0`, expected u8 at line 1 column 23"},
    {"u32 limit + 1", R"({"name":"a","rule":{"enabled":true,"op":"eq","value":4294967296}})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
    {"u32 limit reads", R"({"name":"a","rule":{"enabled":true,"op":"eq","value":4294967295}})", ""},
    {"unknown variant", R"({"name":"a","rule":{"enabled":true,"op":"GTE","value":1}})",
     "unknown variant `GTE`, expected `eq` or `gte` at line 1 column 45"},
    {"variant as one-key object", R"({"name":"a","rule":{"enabled":true,"op":{"gte":null},"value":1}})", ""},
    {"one-key object with a value", R"({"name":"a","rule":{"enabled":true,"op":{"gte":1},"value":1}})",
     "invalid type: integer `1`, expected unit at line 1 column 48"},
    {"variant given as a number", R"({"name":"a","rule":{"enabled":true,"op":5,"value":1}})",
     "expected value at line 1 column 41"},
    {"nested missing key: its own closing brace", R"({"name":"a","rule":{"enabled":true,"value":1}})",
     "missing field `op` at line 1 column 45"},
    {"array form: defaults fill skipped positions, the optional one still counts", R"(["a"])",
     "invalid length 3, expected struct Box with 4 elements at line 1 column 5"},
    {"array form, empty", "[]", "invalid length 0, expected struct Box with 4 elements at line 1 column 2"},
    {"array form: an optional position is still needed", R"(["a",[],[true,"eq",1]])",
     "invalid length 3, expected struct Box with 4 elements at line 1 column 22"},
    {"array form, one value too many", R"(["a",[],[true,"eq",1],null,5])", "trailing characters at line 1 column 28"},
    {"string for the record", R"("x")", "invalid type: string \"x\", expected struct Box at line 1 column 3"},
    {"cut in the object", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
    {"trailing comma in object", R"({"name":"a",})", "trailing comma at line 1 column 13"},
    {"trailing comma in array", R"({"name":"a","keys":[1,]})", "trailing comma at line 1 column 23"},
    {"missing comma", R"({"name":"a" "keys":[]})", "expected `,` or `}` at line 1 column 13"},
    {"missing colon", R"({"name" "a"})", "expected `:` at line 1 column 9"},
    {"non-string key", R"({1:2})", "key must be a string at line 1 column 2"},
    {"malformed skipped value", R"({"name":"a","x":[1,{"y":[}]})", "expected value at line 1 column 26"},
    {"bad literal", R"({"name":nul})", "expected ident at line 1 column 12"},
    {"unterminated string", R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
    {"control character in string", "{\"name\":\"a\tb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
    {"bad escape", R"({"name":"\q"})", "invalid escape at line 1 column 11"},
    {"leading zero", R"({"name":"a","keys":[01]})", "invalid number at line 1 column 22"},
    {"position on a later line", "{\n  \"name\": null\n}", "invalid type: null, expected a string at line 2 column 14"},
    {"carriage return counts as a column", "{\r\n\"name\": 1\r\n}",
     "invalid type: integer `1`, expected a string at line 2 column 9"},
};

// A non-empty error must match the message exactly, with kind json; an empty one means the text
// must read. In {"name":"a","name":"b"} the repeated key's closing quote is column 18, which is
// the position reported.
TEST(JsonText, ErrorsCarryTheirWordingAndPosition) {
    for (const auto& c : text_cases) {
        auto r = parse<Box>(c.text);
        if (c.error.empty()) {
            // The message is printed only when reading failed, since r.error() needs a failed
            // result.
            EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().kind, ErrorKind::json) << c.what;
            EXPECT_EQ(r.error().message, c.error) << c.what;
        }
    }
}

TEST(JsonText, ReadsValuesAndDefaults) {
    auto box = parse<Box>(R"( {"keys":[7,4,7],"name":"n\u00e9\n","rule":{"value":3,"op":"gte","enabled":true},"note":null} )");
    ASSERT_TRUE(box) << box.error().message;
    EXPECT_EQ(box->name, "n\xC3\xA9\n");
    EXPECT_EQ(box->keys, (std::vector<std::uint8_t>{7, 4, 7}));
    EXPECT_TRUE(box->rule.enabled);
    EXPECT_EQ(box->rule.op, Op::gte);
    EXPECT_EQ(box->rule.value, 3u);
    EXPECT_FALSE(box->note);

    // Array form reads positions in field order, so the fourth value fills note.
    auto array = parse<Box>(R"(["a",[1],[true,"gte",2],"n"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->keys, std::vector<std::uint8_t>{1});
    EXPECT_EQ(array->rule.op, Op::gte);
    EXPECT_EQ(array->note, "n");

    // The two escaped halves of a surrogate pair join into one code point, which is written as
    // four UTF-8 bytes.
    auto surrogate = parse<std::string>(R"("\ud83d\ude00")");
    ASSERT_TRUE(surrogate);
    EXPECT_EQ(*surrogate, "\xF0\x9F\x98\x80");
}

TEST(JsonText, DeepNestingIsRefusedNotCrashing) {
    std::string deep(100000, '[');
    // 100000 open brackets must stop at the recursion limit with an error instead of overflowing
    // the stack.
    auto r = parse_any(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
    // Skipped values of any depth are walked without recursion.
    auto skipped = parse<Box>(R"({"name":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
    EXPECT_TRUE(skipped) << skipped.error().message;
}

struct ValueCase {
    const char* what;
    const char* value;
    std::string error;
};

// Already-parsed values: the same wording, no position.
const ValueCase value_cases[] = {
    {"missing key", R"({})", "missing field `name`"},
    {"null for a text", R"({"name":null})", "invalid type: null, expected a string"},
    {"array one too long", R"(["a",[],[true,"eq",1],null,5])", "invalid length 5, expected fewer elements in array"},
    {"array too short", R"(["a",[],[true,"eq",1]])", "invalid length 3, expected struct Box with 4 elements"},
    {"variant object with a value", R"({"name":"a","rule":{"enabled":true,"op":{"gte":1},"value":1}})",
     "invalid type: integer `1`, expected unit"},
    {"variant object with two keys", R"({"name":"a","rule":{"enabled":true,"op":{"gte":null,"eq":null},"value":1}})",
     "invalid value: map, expected map with a single key"},
    {"variant as a number", R"({"name":"a","rule":{"enabled":true,"op":3,"value":1}})",
     "invalid type: integer `3`, expected string or map"},
    {"boolean for the record", "true", "invalid type: boolean `true`, expected struct Box"},
    {"reads", R"({"name":"a","rule":{"enabled":true,"op":{"gte":null},"value":1},"note":"x"})", ""},
};

// Value::parse is applied only to valid JSON here. Unlike the text reader, which reports the sixth
// array element as trailing characters, from_value sees the whole array and reports invalid length
// 5.
TEST(JsonValue, ErrorsHaveNoPosition) {
    for (const auto& c : value_cases) {
        auto r = from_value<Box>(Value::parse(c.value));
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().message, c.error) << c.what;
        }
    }
}

// Whole values gain ".0". Among these cases, 1e15 and 1e-5 are written out in full while 1e16 and
// 2.5e-6 switch to exponent form, and every digit of 1.2345678901234568e17 is kept.
TEST(JsonWrite, FloatsInShortestForm) {
    const std::pair<double, const char*> cases[] = {
        {95, "95.0"}, {0, "0.0"}, {0.5, "0.5"}, {-1.5, "-1.5"}, {0.1, "0.1"},
        {1e16, "1e+16"}, {2.5e-6, "2.5e-6"}, {1e-5, "0.00001"}, {1e15, "1000000000000000.0"},
        {123456789.125, "123456789.125"}, {1.2345678901234568e17, "1.2345678901234568e+17"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
    // JSON has no NaN, so dump_compact writes it as null.
    Ordered nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(dump_compact(nan), "null");
}

// Pretty form indents by two spaces, puts ": " after keys and puts each array element on its own
// line. Compact form has no white space. Both escape the quotes and the newline in name the same
// way.
TEST(JsonWrite, PrettyAndCompactDifferOnlyInWhiteSpace) {
    Box box{"a \"q\"\n", {7, 4}, Rule{true, Op::gte, 2}, std::nullopt};
    EXPECT_EQ(to_pretty(box),
              "{\n  \"name\": \"a \\\"q\\\"\\n\",\n  \"keys\": [\n    7,\n    4\n  ],\n  \"rule\": {\n"
              "    \"enabled\": true,\n    \"op\": \"gte\",\n    \"value\": 2\n  },\n  \"note\": null\n}");
    EXPECT_EQ(to_compact(box), R"({"name":"a \"q\"\n","keys":[7,4],"rule":{"enabled":true,"op":"gte","value":2},"note":null})");
    Box empty{};
    // An empty vector stays on one line as [] in pretty form.
    EXPECT_NE(to_pretty(empty).find("\"keys\": []"), std::string::npos);
    // Pretty output reads back, and the escaped name comes back unchanged.
    auto back = parse<Box>(to_pretty(box));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, box.name);
}

}  // namespace
}  // namespace ravo::json
