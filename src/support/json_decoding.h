#pragma once

// What the two decoders of the JSON kit share (json_text_reader.cpp and
// json_value_reader.cpp): the error texts, worded as the stored files and
// peers were written against, and the checks of a number against an
// integer type.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/json.h"

namespace ravo::json::detail {

// Floats inside error messages: shortest form, ".0" on whole numbers,
// exponent without a sign ("1e16"), as the stored files' reader words them.
std::string message_float(double v);

// A number as read, before a type is asked of it.
struct Number {
    enum class Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // "integer `5`", "floating point `0.5`": the value in an error text.
    std::string unexpected() const;
};

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

// Checks a parsed number against an integer type.
DResult<std::uint64_t> unsigned_from(const Number& n, std::string_view expected, std::uint64_t max);
DResult<std::int64_t> signed_from(const Number& n, std::string_view expected, std::int64_t min, std::int64_t max);
double as_f64(const Number& n);

}  // namespace ravo::json::detail
