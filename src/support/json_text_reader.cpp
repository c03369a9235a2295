// The JSON kit's decoder over text: a recursive-descent reader that decodes
// while it parses, so that the first problem met in reading order is the one
// reported, at the reader's byte position (json_scanner.h has the lexical
// layer and its positions).
#include "support/json.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/json_decoding.h"
#include "support/json_scanner.h"
#include "support/text.h"

namespace ravo::json {
namespace {

using namespace detail;

// Starting value of depth_. Each container entered through nested or read_enum takes one off
// before it is entered, and the error comes when the count reaches zero. So 127 levels nest and
// the 128th fails; ignore_value does not count levels.
constexpr int recursion_limit = 128;

// Decodes into visitors while scanning, through the Decoder interface. The scanner is inherited
// privately, and only end and fix are exposed. Every read starts by skipping white space. depth_
// is the only state besides the scanner's index.
class TextDecoder final : public Decoder, private TextScanner {
public:
    explicit TextDecoder(std::string_view text) : TextScanner(text) {}

    using TextScanner::end;
    using TextScanner::fix;

    // The error for a value of the wrong kind; consumes a scalar so that the
    // position is its last byte, but not the bracket of a container.
    DecodeError peek_invalid_type(std::string_view expected) {
        // A malformed scalar reports its own lexical error instead of the type error. Type errors
        // are built without a position, and fix adds the index reached. So `5` where a string is
        // wanted gives "invalid type: integer `5`, expected a string" just after the 5, while a
        // bracket is left unread.
        DecodeError err;
        switch (peek_or_null()) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) return r.error();
            err = DecodeError{invalid_type("null", expected), std::nullopt};
            break;
        case 't':
            eat();
            if (auto r = parse_ident("rue"); !r) return r.error();
            err = DecodeError{invalid_type("boolean `true`", expected), std::nullopt};
            break;
        case 'f':
            eat();
            if (auto r = parse_ident("alse"); !r) return r.error();
            err = DecodeError{invalid_type("boolean `false`", expected), std::nullopt};
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            auto n = parse_any_number();
            if (!n) return n.error();
            err = DecodeError{invalid_type(n->unexpected(), expected), std::nullopt};
            break;
        }
        case '"': {
            eat();
            auto str = parse_str();
            if (!str) return str.error();
            err = DecodeError{invalid_type("string " + text::debug_quoted(*str), expected), std::nullopt};
            break;
        }
        case '[': err = DecodeError{invalid_type("sequence", expected), std::nullopt}; break;
        case '{': err = DecodeError{invalid_type("map", expected), std::nullopt}; break;
        // A byte that starts no JSON value.
        default: return peek_error("expected value");
        }
        return fix(std::move(err));
    }

    // ---- Decoder ----

    DResult<bool> read_bool() override {
        auto p = parse_whitespace();
        // At the end of the text, peek_error clamps the position to the text length.
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == 't') {
            eat();
            if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
            return true;
        }
        if (*p == 'f') {
            eat();
            if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
            return false;
        }
        return std::unexpected(peek_invalid_type("a boolean"));
    }

    DResult<std::string> read_string() override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '"') return std::unexpected(peek_invalid_type("a string"));
        eat();
        return parse_str();
    }

    DResult<Number> read_number(std::string_view expected) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        // A '-' or a digit starts a number; anything else is reported as a value of the wrong
        // type, naming expected.
        if (*p == '-' || (*p >= '0' && *p <= '9')) return parse_any_number();
        return std::unexpected(peek_invalid_type(expected));
    }

    DResult<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
        auto n = read_number(expected);
        if (!n) return std::unexpected(n.error());
        auto v = unsigned_from(*n, expected, max);
        // If the range or kind error has no position, fix places it just after the number. So
        // `300` with max 255 reports "invalid value: integer `300`, expected …" there.
        if (!v) return std::unexpected(fix(v.error()));
        return v;
    }

    DResult<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max) override {
        auto n = read_number(expected);
        if (!n) return std::unexpected(n.error());
        auto v = signed_from(*n, expected, min, max);
        if (!v) return std::unexpected(fix(v.error()));
        return v;
    }

    DResult<double> read_f64() override {
        auto n = read_number("f64");
        if (!n) return std::unexpected(n.error());
        // Integers are accepted and widened by as_f64.
        return as_f64(*n);
    }

    DResult<bool> read_null() override {
        auto p = parse_whitespace();
        // Any byte but 'n', and the end of the text, answer false with only white space consumed,
        // leaving the value for the next read. A bad literal such as "nul" is an error.
        if (p && *p == 'n') {
            eat();
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            return true;
        }
        return false;
    }

    DResult<std::size_t> match_variant(std::span<const std::string_view> names, std::string_view expected) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '"') return std::unexpected(peek_invalid_type(expected));
        eat();
        auto str = parse_str();
        if (!str) return std::unexpected(str.error());
        // The first matching name wins. An unknown name is reported just past its closing quote.
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == *str) return k;
        return std::unexpected(error(unknown_variant(*str, names)));
    }

    DResult<std::size_t> read_enum(std::span<const std::string_view> names) override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        // Two forms are accepted: a bare string such as "Red", or a one-entry object whose value
        // is null, such as {"Red": null}. Any other value start, '[' included, is "expected
        // value".
        if (*p == '"') return match_variant(names, "variant identifier");
        if (*p != '{') return std::unexpected(peek_error("expected value"));
        if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        // From here on, errors are kept in variant instead of returned, so that depth_ is restored
        // on every path before the early return below.
        auto variant = match_variant(names, "variant identifier");
        if (variant) {
            if (auto colon = parse_object_colon(); !colon) variant = std::unexpected(colon.error());
        }
        if (variant) {
            // A unit variant's value must be null.
            auto q = parse_whitespace();
            if (!q) variant = std::unexpected(peek_error("EOF while parsing a value"));
            else if (*q == 'n') {
                eat();
                if (auto r = parse_ident("ull"); !r) variant = std::unexpected(r.error());
            } else {
                // Any other value is reported as the wrong type against "unit", and is consumed
                // first if it is a scalar.
                variant = std::unexpected(peek_invalid_type("unit"));
            }
        }
        ++depth_;
        if (!variant) return variant;
        auto q = parse_whitespace();
        // The closing brace must follow at once. These two errors use the consumed position, not
        // the peeked one.
        if (!q) return std::unexpected(error("EOF while parsing an object"));
        if (*q != '}') return std::unexpected(error("expected value"));
        eat();
        return variant;
    }

    DResult<void> parse_object_colon() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p != ':') return std::unexpected(peek_error("expected `:`"));
        eat();
        return {};
    }

    // Runs after the contents stopped, usually at ']'. If a record read fewer elements than the
    // array holds, it meets a ',' instead. For two fields, "[1,2,3]" reports trailing characters
    // at the 3, and "[1,2,]" reports a trailing comma.
    DResult<void> end_seq() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*p == ']') {
            eat();
            return {};
        }
        if (*p == ',') {
            eat();
            auto q = parse_whitespace();
            if (q && *q == ']') return std::unexpected(peek_error("trailing comma"));
            return std::unexpected(peek_error("trailing characters"));
        }
        return std::unexpected(peek_error("trailing characters"));
    }

    DResult<void> end_map() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        // Both map loops succeed only once next_key has seen '}', so after successful contents
        // this branch is the one met.
        if (*p == '}') {
            eat();
            return {};
        }
        if (*p == ',') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }

    // Past the separator before the next element or entry: none before the
    // first, a `,` before each later one. Gives the byte that starts it, still
    // unread; `expected` is the error for anything else in the separator's place.
    DResult<unsigned char> past_separator(unsigned char p, bool& first, std::string expected) {
        // first is shared by the calls for one container. The first call takes any byte as the
        // start of the first item; later calls need a comma. So "[1 2]" gives "expected `,` or
        // `]`" at the 2.
        if (p == ',' && !first) {
            eat();
            auto q = parse_whitespace();
            if (!q) return std::unexpected(peek_error("EOF while parsing a value"));
            return *q;
        }
        if (!first) return std::unexpected(peek_error(std::move(expected)));
        first = false;
        return p;
    }

    // Sequence access: answers whether another element follows (and leaves
    // the reader at it).
    DResult<bool> next_element(bool& first) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        // The ']' is left for end_seq to consume; "[]" answers false on the first call.
        if (*p == ']') return false;
        auto c = past_separator(*p, first, "expected `,` or `]`");
        if (!c) return std::unexpected(c.error());
        // A ']' right after a comma, as in "[1,]", is a trailing comma.
        if (*c == ']') return std::unexpected(peek_error("trailing comma"));
        return true;
    }

    // Map access: the next key, or none at the closing brace.
    DResult<std::optional<std::string>> next_key(bool& first) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        // The '}' is left for end_map. A key is read through its closing quote, and the caller
        // then reads the colon.
        if (*p == '}') return std::optional<std::string>{};
        auto c = past_separator(*p, first, "expected `,` or `}`");
        if (!c) return std::unexpected(c.error());
        if (*c == '"') {
            eat();
            auto key = parse_str();
            if (!key) return std::unexpected(key.error());
            return std::optional<std::string>{std::move(*key)};
        }
        if (*c == '}') return std::unexpected(peek_error("trailing comma"));
        // A non-string key such as {1: 2}.
        return std::unexpected(peek_error("key must be a string"));
    }

    // A container's contents one level deeper: past the opening bracket,
    // `contents`, then the closing one (end_seq or end_map). An
    // error of the contents wins over one of the close.
    template <class Contents>
    DResult<void> nested(bool is_seq, Contents&& contents) {
        if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        // depth_ is restored before the close is read, whatever the contents returned. The close
        // is read even after failed contents, and fix is applied afterwards. So an error without a
        // position, such as a missing field, is placed where the close left the reader: just past
        // the '}' when it was there.
        DResult<void> ret = contents();
        ++depth_;
        auto end = is_seq ? end_seq() : end_map();
        if (!ret) return std::unexpected(fix(ret.error()));
        if (!end) return std::unexpected(fix(end.error()));
        return {};
    }

    DResult<void> read_seq(SeqVisitor& visitor) override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '[') return std::unexpected(peek_invalid_type("a sequence"));
        // Each read_element call is expected to consume one whole value. If it reads none, the
        // next next_element finds that value's byte where the separator belongs and reports
        // "expected `,` or `]`".
        return nested(true, [&]() -> DResult<void> {
            bool first = true;
            while (true) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto r = visitor.read_element(*this); !r) return r;
            }
        });
    }

    DResult<void> visit_record_map(RecordVisitor& visitor) {
        // One flag per field, set when its key is read. Fields are found by a linear scan in which
        // a later field with an equal key replaces an earlier match. A repeated known key fails
        // without its colon or value being read.
        std::vector<bool> seen(visitor.field_count(), false);
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            std::optional<std::size_t> field;
            for (std::size_t k = 0; k < visitor.field_count(); ++k)
                if (visitor.key(k) == **key) field = k;
            if (field && seen[*field]) return custom(duplicate_field(**key));
            if (auto colon = parse_object_colon(); !colon) return colon;
            if (field) {
                seen[*field] = true;
                if (auto r = visitor.read_field(*field, *this); !r) return r;
            } else if (auto r = ignore_value(); !r) {
                return r;
            }
        }
        // After the '}', any required field never seen fails; fields of other presence may be
        // absent.
        for (std::size_t k = 0; k < visitor.field_count(); ++k)
            if (!seen[k] && visitor.presence(k) == Presence::required) return custom(missing_field(visitor.key(k)));
        return {};
    }

    DResult<void> visit_record_seq(RecordVisitor& visitor) {
        bool first = true;
        bool ended = false;
        // Fields are taken by position. Once the array ends, each remaining field must be
        // defaulted, or else k elements were read. For a two-field struct Point, "[1]" reports
        // invalid length 1, expected struct Point with 2 elements. Extra elements are left for
        // end_seq.
        for (std::size_t k = 0; k < visitor.field_count(); ++k) {
            if (!ended) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                ended = !*more;
            }
            if (ended) {
                if (visitor.presence(k) == Presence::defaulted) continue;
                return custom(invalid_length(k, fmt::format("struct {} with {} elements", visitor.name(),
                                                            visitor.field_count())));
            }
            if (auto r = visitor.read_field(k, *this); !r) return r;
        }
        return {};
    }

    DResult<void> read_record(RecordVisitor& visitor) override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        // A record may be written as an object keyed by field names or as an array in field order.
        bool is_seq = *p == '[';
        if (!is_seq && *p != '{') return std::unexpected(peek_invalid_type(fmt::format("struct {}", visitor.name())));
        return nested(is_seq, [&] { return is_seq ? visit_record_seq(visitor) : visit_record_map(visitor); });
    }

    DResult<Value> read_any() override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        // Builds a Value tree. Containers go through nested, so the depth limit applies here too.
        switch (*p) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            return Value(nullptr);
        case 't':
            eat();
            if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
            return Value(true);
        case 'f':
            eat();
            if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
            return Value(false);
        case '"': {
            eat();
            auto str = parse_str();
            if (!str) return std::unexpected(str.error());
            return Value(std::move(*str));
        }
        case '[': {
            Value out = Value::array();
            auto read = nested(true, [&]() -> DResult<void> {
                bool first = true;
                while (true) {
                    auto more = next_element(first);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return {};
                    auto v = read_any();
                    if (!v) return std::unexpected(v.error());
                    out.push_back(std::move(*v));
                }
            });
            if (!read) return std::unexpected(read.error());
            return out;
        }
        case '{': {
            Value out = Value::object();
            auto read = nested(false, [&]() -> DResult<void> {
                bool first = true;
                while (true) {
                    auto key = next_key(first);
                    if (!key) return std::unexpected(key.error());
                    if (!*key) return {};
                    if (auto colon = parse_object_colon(); !colon) return colon;
                    auto v = read_any();
                    if (!v) return std::unexpected(v.error());
                    out[**key] = std::move(*v);  // a repeated key keeps its last value
                }
            });
            if (!read) return std::unexpected(read.error());
            return out;
        }
        default:
            // The number's kind picks the Value constructor: non-negative integers as u64,
            // negative ones within i64 as i64, the rest as double.
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                auto n = parse_any_number();
                if (!n) return std::unexpected(n.error());
                switch (n->kind) {
                case Number::Kind::u64: return Value(n->u);
                case Number::Kind::i64: return Value(n->i);
                case Number::Kind::f64: return Value(n->f);
                }
            }
            return std::unexpected(peek_error("expected value"));
        }
    }

    // Skips one well-formed value of any depth without recursion.
    DResult<void> ignore_value() {
        // stack holds the brackets of the outer open containers, and enclosing holds the container
        // whose item was just read. Each pass reads one value start: a scalar whole, or an opening
        // bracket that becomes current with no comma allowed yet. On {"a":[1]}: '{' opens, the key
        // and colon are read, '[' pushes '{' and opens, 1 is read, ']' pops '{', and '}' empties
        // the stack and returns.
        std::vector<unsigned char> stack;
        std::optional<unsigned char> enclosing;
        while (true) {
            auto p = parse_whitespace();
            if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
            std::optional<unsigned char> frame;
            switch (*p) {
            case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
            case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
            case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
            case '"': {
                eat();
                auto str = parse_str();
                if (!str) return std::unexpected(str.error());
                break;
            }
            case '[':
            case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                eat();
                frame = *p;
                break;
            default:
                if (*p == '-' || (*p >= '0' && *p <= '9')) {
                    auto n = parse_any_number();
                    if (!n) return std::unexpected(n.error());
                    break;
                }
                return std::unexpected(peek_error("expected value"));
            }
            bool accept_comma;
            unsigned char current;
            if (frame) {
                accept_comma = false;
                current = *frame;
            } else if (enclosing) {
                accept_comma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                accept_comma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                return {};
            }
            // After a value, a comma moves on to the next item of current, and a matching close
            // pops the outer container; this repeats until a comma is met or the outermost closes.
            // Right after an opening bracket, any other byte starts the first item. A comma before
            // a close, as in "[1,]", fails as "expected value" on the next pass.
            while (true) {
                auto q = parse_whitespace();
                if (!q) {
                    return std::unexpected(
                        peek_error(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
                }
                if (*q == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((*q == ']' && current == '[') || (*q == '}' && current == '{')) {
                    eat();
                    if (stack.empty()) return {};
                    current = stack.back();
                    stack.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (accept_comma)
                    return std::unexpected(peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
                break;
            }
            // Inside an object, each item is a key and a colon before the value.
            if (current == '{') {
                auto q = parse_whitespace();
                if (!q) return std::unexpected(peek_error("EOF while parsing an object"));
                if (*q != '"') return std::unexpected(peek_error("key must be a string"));
                eat();
                auto key = parse_str();
                if (!key) return std::unexpected(key.error());
                q = parse_whitespace();
                if (!q) return std::unexpected(peek_error("EOF while parsing an object"));
                if (*q != ':') return std::unexpected(peek_error("expected `:`"));
                eat();
            }
            // The next value read is an item of current.
            enclosing = current;
        }
    }

private:
    int depth_ = recursion_limit;
};

// ---- Positions -----------------------------------------------------------------

AppError to_app_error(const DecodeError& e, std::string_view text) {
    if (!e.index) return AppError{ErrorKind::json, e.message};
    std::size_t i = std::min(*e.index, text.size());
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return AppError{ErrorKind::json, fmt::format("{} at line {} column {}", e.message, line, i - line_start)};
}

}  // namespace

Result<void> decode_text(std::string_view text, const std::function<DResult<void>(Decoder&)>& read) {
    TextDecoder decoder(text);
    // read must decode the single top-level value, and its errors without a position get the
    // reader's final index. Afterwards only white space may remain, so "1 2" fails with trailing
    // characters.
    if (auto r = read(decoder); !r) return std::unexpected(to_app_error(decoder.fix(r.error()), text));
    if (auto r = decoder.end(); !r) return std::unexpected(to_app_error(r.error(), text));
    return {};
}

Result<Value> parse_any(std::string_view text) { return parse<Value>(text); }

}  // namespace ravo::json
