/*
 * Builds the error texts the decoders report and checks a scanned Number against a requested
 * integer or float type. Number::unexpected renders the offending value, and the invalid_* helpers
 * wrap it with the expected type. unsigned_from and signed_from return those wrapped texts through
 * custom when a number is the wrong kind or out of range. No function keeps state.
 */
#include "support/json_decoding.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace ravo::json::detail {

// NaN and infinities are spelled out first. Otherwise a '+' right after the exponent mark of
// format_float's text is dropped, so "1e+16" becomes "1e16".
std::string message_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = format_float(v);
    auto e = s.find('e');
    if (e != std::string::npos && s[e + 1] == '+') s.erase(e + 1, 1);
    return s;
}

std::string Number::unexpected() const {
    switch (kind) {
    case Kind::u64: return fmt::format("integer `{}`", u);
    case Kind::i64: return fmt::format("integer `{}`", i);
    case Kind::f64: return fmt::format("floating point `{}`", message_float(f));
    }
    // Reached only for a kind outside the three enumerators.
    return {};
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, ", found);
    if (names.empty()) return out + "there are no variants";
    if (names.size() == 1) return out + fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
    out += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

// Only a u64 value no greater than max passes. A negative integer is a wrong value but a float is
// a wrong type, so `-1` gives "invalid value: integer `-1`, expected …" while `0.5` gives "invalid
// type: floating point `0.5`, expected …".
DResult<std::uint64_t> unsigned_from(const Number& n, std::string_view expected, std::uint64_t max) {
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u > max) return custom(invalid_value(n.unexpected(), expected));
        return n.u;
    case Number::Kind::i64: return custom(invalid_value(n.unexpected(), expected));
    case Number::Kind::f64: return custom(invalid_type(n.unexpected(), expected));
    }
    return custom("unreachable");
}

// A u64 value is accepted up to max; an i64 value must lie in [min, max]. With min -128 and max
// 127, both `200` and `-129` give invalid value.
DResult<std::int64_t> signed_from(const Number& n, std::string_view expected, std::int64_t min, std::int64_t max) {
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u > static_cast<std::uint64_t>(max)) return custom(invalid_value(n.unexpected(), expected));
        return static_cast<std::int64_t>(n.u);
    case Number::Kind::i64:
        if (n.i < min || n.i > max) return custom(invalid_value(n.unexpected(), expected));
        return n.i;
    case Number::Kind::f64: return custom(invalid_type(n.unexpected(), expected));
    }
    return custom("unreachable");
}

// Integers are widened to double, so a u64 above 2^53 may round to a nearby double.
double as_f64(const Number& n) {
    switch (n.kind) {
    case Number::Kind::u64: return static_cast<double>(n.u);
    case Number::Kind::i64: return static_cast<double>(n.i);
    case Number::Kind::f64: return n.f;
    }
    return 0;
}

}  // namespace ravo::json::detail
