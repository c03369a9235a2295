#pragma once

// The strict JSON kit. Every record that is read strictly goes through here:
// it is declared once (name, fields in order, each field required, defaulted
// or optional) and reading from text, reading from an already-parsed value,
// the array form and writing all follow from that declaration.
//
// Reading from text reports errors as "<message> at line L column C", with
// the wording and positions that stored files and peers were written against
// (duplicate keys refused, integer ranges checked, "trailing characters",
// "EOF while parsing a value", ...). Reading from a parsed value carries no
// position.
//
//   struct CountRule { bool enabled = false; CountOp op = CountOp::eq; std::uint32_t value = 0; };
//   template <> struct ravo::json::Record<CountRule> {
//       static constexpr std::string_view name = "CountRule";
//       static constexpr auto fields = std::make_tuple(
//           json::required("enabled", &CountRule::enabled),
//           json::required("op", &CountRule::op),
//           json::required("value", &CountRule::value));
//   };
//   template <> struct ravo::json::Enum<CountOp> {
//       static constexpr std::array<std::string_view, 2> names{"eq", "gte"};
//   };
//
//   Result<CountRule> rule = json::parse<CountRule>(text);
//   std::string pretty = json::to_pretty(rule.value());

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace ravo::json {

using Ordered = nlohmann::ordered_json;
using Value = nlohmann::json;

// ---- Writing -------------------------------------------------------------

// Two-space indentation, ": " between key and value, "[]" / "{}" for empty
// containers, no final line break. Floats in their shortest round-trip form
// ("95.0", "0.5", "1e+16", "2.5e-6"); non-finite floats as null. Strings are
// escaped as JSON requires, everything else written as UTF-8.
std::string dump_pretty(const Ordered& value);
// The same without any white space.
std::string dump_compact(const Ordered& value);
std::string dump_compact(const Value& value);
// A float as dump_* writes it.
std::string format_float(double value);

// ---- Decoding errors -----------------------------------------------------

// An error met while decoding. `index` is the reader's byte position in the
// text when known; the line and column are computed from it at the end.
struct DecodeError {
    std::string message;
    std::optional<std::size_t> index;
};
template <class T>
using DResult = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> custom(std::string message) {
    return std::unexpected(DecodeError{std::move(message), std::nullopt});
}

// ---- The decoder interface ------------------------------------------------

enum class Presence : std::uint8_t {
    required,   // missing key: "missing field `x`"; missing array position: invalid length
    defaulted,  // missing key or position: the value of a default-constructed record
    optional,   // std::optional: missing key reads as none; the array form still needs it
};

class Decoder;

// What a record tells the decoder about itself.
class RecordVisitor {
public:
    virtual ~RecordVisitor() = default;
    virtual std::string_view name() const = 0;  // "AppConfig"
    virtual std::size_t field_count() const = 0;
    virtual std::string_view key(std::size_t i) const = 0;
    virtual Presence presence(std::size_t i) const = 0;
    virtual DResult<void> read_field(std::size_t i, Decoder& decoder) = 0;
};

// A sequence's elements are read one at a time.
class SeqVisitor {
public:
    virtual ~SeqVisitor() = default;
    virtual DResult<void> read_element(Decoder& decoder) = 0;
};

// One source of values: JSON text (with positions) or a parsed value.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual DResult<bool> read_bool() = 0;
    virtual DResult<std::string> read_string() = 0;
    // An integer within [0, max]; `expected` names the type ("u8", "u32").
    virtual DResult<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) = 0;
    virtual DResult<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max) = 0;
    virtual DResult<double> read_f64() = 0;
    // Consumes a null and answers true, or answers false and consumes nothing.
    virtual DResult<bool> read_null() = 0;
    // A unit enum: its text, or a one-key object {"text": null}. Answers the index.
    virtual DResult<std::size_t> read_enum(std::span<const std::string_view> names) = 0;
    virtual DResult<void> read_seq(SeqVisitor& visitor) = 0;
    virtual DResult<void> read_record(RecordVisitor& visitor) = 0;
    // Any JSON value, kept as a parsed value (for untagged values and
    // pass-through payloads).
    virtual DResult<Value> read_any() = 0;
};

// ---- Declarations ----------------------------------------------------------

template <class T>
struct Record;  // specialise: static constexpr name, static constexpr fields

template <class T>
struct Enum;  // specialise: static constexpr std::array<std::string_view, N> names

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Presence presence;
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
    return {key, member, Presence::required};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
    return {key, member, Presence::defaulted};
}
template <class T, class M>
constexpr Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member) {
    return {key, member, Presence::optional};
}

template <class T, class = void>
struct Codec;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T, class = void>
struct is_enum : std::false_type {};
template <class T>
struct is_enum<T, std::void_t<decltype(Enum<T>::names)>> : std::true_type {};

// ---- Codecs of the value types ----------------------------------------------

template <>
struct Codec<bool> {
    static DResult<bool> read(Decoder& d) { return d.read_bool(); }
    static Ordered write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static DResult<std::string> read(Decoder& d) { return d.read_string(); }
    static Ordered write(const std::string& v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view type_name() {
        if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
        else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
        else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        else return "i64";
    }
    static DResult<T> read(Decoder& d) {
        if constexpr (std::is_unsigned_v<T>) {
            auto v = d.read_unsigned(type_name(), std::numeric_limits<T>::max());
            if (!v) return std::unexpected(v.error());
            return static_cast<T>(*v);
        } else {
            auto v = d.read_signed(type_name(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
            if (!v) return std::unexpected(v.error());
            return static_cast<T>(*v);
        }
    }
    static Ordered write(T v) { return v; }
};

template <>
struct Codec<double> {
    static DResult<double> read(Decoder& d) { return d.read_f64(); }
    static Ordered write(double v) { return v; }
};

template <>
struct Codec<Value> {
    static DResult<Value> read(Decoder& d) { return d.read_any(); }
    static Ordered write(const Value& v) {
        return Ordered::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static DResult<std::optional<T>> read(Decoder& d) {
        auto null = d.read_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return std::optional<T>{};
        auto v = Codec<T>::read(d);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>{std::move(*v)};
    }
    static Ordered write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Ordered(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static DResult<std::vector<T>> read(Decoder& d) {
        struct Visitor final : SeqVisitor {
            std::vector<T> out;
            DResult<void> read_element(Decoder& inner) override {
                auto v = Codec<T>::read(inner);
                if (!v) return std::unexpected(v.error());
                out.push_back(std::move(*v));
                return {};
            }
        } visitor;
        if (auto r = d.read_seq(visitor); !r) return std::unexpected(r.error());
        return std::move(visitor.out);
    }
    static Ordered write(const std::vector<T>& v) {
        Ordered out = Ordered::array();
        for (const auto& e : v) out.push_back(Codec<T>::write(e));
        return out;
    }
};

template <class T>
struct Codec<T, std::enable_if_t<is_enum<T>::value>> {
    static DResult<T> read(Decoder& d) {
        auto i = d.read_enum(std::span<const std::string_view>(Enum<T>::names));
        if (!i) return std::unexpected(i.error());
        return static_cast<T>(*i);
    }
    static Ordered write(T v) { return std::string(Enum<T>::names[static_cast<std::size_t>(v)]); }
};

template <class T>
constexpr std::string_view enum_text(T v) {
    return Enum<T>::names[static_cast<std::size_t>(v)];
}

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
    static constexpr auto& fields = Record<T>::fields;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

    struct Visitor final : RecordVisitor {
        T out{};
        std::string_view name() const override { return Record<T>::name; }
        std::size_t field_count() const override { return count; }
        std::string_view key(std::size_t i) const override {
            std::string_view k;
            visit(i, [&](const auto& f) { k = f.key; });
            return k;
        }
        Presence presence(std::size_t i) const override {
            Presence p{};
            visit(i, [&](const auto& f) { p = f.presence; });
            return p;
        }
        DResult<void> read_field(std::size_t i, Decoder& d) override {
            DResult<void> result;
            visit(i, [&](const auto& f) {
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                auto v = Codec<M>::read(d);
                if (!v) result = std::unexpected(v.error());
                else out.*(f.member) = std::move(*v);
            });
            return result;
        }
        template <class F>
        static void visit(std::size_t i, F&& fn) {
            visit_impl(i, fn, std::make_index_sequence<count>{});
        }
        template <class F, std::size_t... I>
        static void visit_impl(std::size_t i, F& fn, std::index_sequence<I...>) {
            ((i == I ? (fn(std::get<I>(fields)), 0) : 0), ...);
        }
    };

    static DResult<T> read(Decoder& d) {
        Visitor visitor;
        if (auto r = d.read_record(visitor); !r) return std::unexpected(r.error());
        return std::move(visitor.out);
    }
    static Ordered write(const T& v) {
        Ordered out = Ordered::object();
        std::apply([&](const auto&... f) {
            ((out[std::string(f.key)] = Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::write(v.*(f.member))), ...);
        }, fields);
        return out;
    }
};

// ---- Entry points ------------------------------------------------------------

// Runs `read` over JSON text, then refuses anything but white space after
// the value. Errors become `json` AppErrors with " at line L column C".
Result<void> decode_text(std::string_view text, const std::function<DResult<void>(Decoder&)>& read);
// Runs `read` over an already-parsed value; errors carry no position.
Result<void> decode_value(const Value& value, const std::function<DResult<void>(Decoder&)>& read);

namespace detail {
// A T read by `decode` (decode_text or decode_value over its source).
template <class T, class Decode>
Result<T> decode_as(const Decode& decode) {
    std::optional<T> out;
    auto r = decode([&](Decoder& d) -> DResult<void> {
        auto v = Codec<T>::read(d);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return std::move(*out);
}
}  // namespace detail

template <class T>
Result<T> parse(std::string_view text) {
    return detail::decode_as<T>([&](const auto& read) { return decode_text(text, read); });
}

template <class T>
Result<T> from_value(const Value& value) {
    return detail::decode_as<T>([&](const auto& read) { return decode_value(value, read); });
}

// Any JSON text as a parsed value, with the same syntax errors and positions.
Result<Value> parse_any(std::string_view text);

template <class T>
Ordered to_value(const T& v) {
    return Codec<T>::write(v);
}
template <class T>
std::string to_pretty(const T& v) {
    return dump_pretty(Codec<T>::write(v));
}
template <class T>
std::string to_compact(const T& v) {
    return dump_compact(Codec<T>::write(v));
}

}  // namespace ravo::json
