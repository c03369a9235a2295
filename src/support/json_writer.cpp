// The JSON writer: dump_* and the float form.
#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "support/text.h"

namespace ravo::json {
namespace {

void write_string(std::string& out, std::string_view s) { text::append_json_quoted(out, s); }

// Serializes any JSON type that exposes value_t, get and iteration, so it serves both Ordered and
// Value. In pretty mode each element or member starts on its own line, indented two spaces per
// depth, and the closing bracket returns to the parent's indentation. Compact mode adds no
// whitespace at all.
template <class J>
void write_value(std::string& out, const J& v, bool pretty, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (v.type()) {
    case J::value_t::null: out += "null"; break;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case J::value_t::number_unsigned: out += fmt::format("{}", v.template get<std::uint64_t>()); break;
    case J::value_t::number_integer: out += fmt::format("{}", v.template get<std::int64_t>()); break;
    case J::value_t::number_float: {
        double d = v.template get<double>();
        // JSON has no literal for NaN or infinity, so non-finite doubles are written as null.
        out += std::isfinite(d) ? format_float(d) : "null";
        break;
    }
    case J::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
    case J::value_t::array: {
        // Empty containers are closed at once, which keeps pretty mode from putting a newline
        // between the brackets.
        if (v.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(depth + 1);
            write_value(out, e, pretty, depth + 1);
        }
        if (pretty) newline(depth);
        out += ']';
        break;
    }
    case J::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(depth + 1);
            write_string(out, it.key());
            // The space after the colon is added only in pretty mode.
            out += pretty ? ": " : ":";
            write_value(out, it.value(), pretty, depth + 1);
        }
        if (pretty) newline(depth);
        out += '}';
        break;
    }
    default: out += "null"; break;
    }
}

}  // namespace

// Writes the shortest digits that round-trip. Magnitudes in [1e-5, 1e16) use positional notation,
// and all others use scientific notation with an explicitly signed exponent. The result always
// contains a point or an exponent, so it reads back as a float. For example, 100 becomes "1e+02",
// then digits "1", exponent 2, and finally "100.0"; 1e16 becomes "1e+16".
std::string format_float(double value) {
    if (!std::isfinite(value)) return "null";
    // Handled before to_chars so that negative zero keeps its sign.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits and the decimal exponent, from to_chars.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);  // e.g. "-1.2345e+16"
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    int exponent = 0;
    const std::string_view written = std::string_view(sci).substr(e + 1);
    // from_chars for integers does not accept a leading '+', so that character is skipped; a '-'
    // is parsed normally.
    std::from_chars(written.data() + (written.front() == '+' ? 1 : 0), written.data() + written.size(), exponent);
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    double magnitude = std::fabs(value);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        // For example, 1234.5 gives "1.2345e+03", so exponent is 3 and point is 4, and the output
        // is "1234" "." "5".
        int point = exponent + 1;  // digits before the decimal point
        // Values below 1 get zeros after "0.". For example, 0.00012 gives "1.2e-04", so point is
        // -3, and the output is "0." plus "000" plus "12".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    // Scientific form: one leading digit, then the rest after a point, then e±|exponent|. For
    // example, 1.5e-7 gives "1.5e-7".
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
}

std::string dump_pretty(const Ordered& value) {
    std::string out;
    write_value(out, value, true, 0);
    return out;
}

std::string dump_compact(const Ordered& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

std::string dump_compact(const Value& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

}  // namespace ravo::json
