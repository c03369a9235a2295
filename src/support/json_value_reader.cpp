// The JSON kit's decoder over an already-parsed value: the same checks and
// texts as the text reader, without positions.
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/json_decoding.h"
#include "support/text.h"

namespace ravo::json {
namespace {

using namespace detail;

// Builds the "found" half of a type error from the value's runtime type. Booleans and numbers
// carry their literal, and strings carry their quoted text. Arrays and objects are named only as
// "sequence" or "map", with no contents. Floats are printed through message_float.
std::string unexpected_of(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", message_float(v.get<double>()));
    case Value::value_t::string: return "string " + text::debug_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unknown";
    }
}

// Folds the three numeric storage types into one Number so that the range checks live in one
// place. A non-negative signed integer is reported as u64, so 5 stored as signed and 5 stored as
// unsigned reach unsigned_from and signed_from the same way. Any non-number gives nullopt, which
// each caller turns into an invalid-type error.
std::optional<Number> number_of(const Value& v) {
    Number n{};
    switch (v.type()) {
    case Value::value_t::number_unsigned: n.kind = Number::Kind::u64; n.u = v.get<std::uint64_t>(); return n;
    case Value::value_t::number_integer: {
        auto i = v.get<std::int64_t>();
        if (i >= 0) {
            n.kind = Number::Kind::u64;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Number::Kind::i64;
            n.i = i;
        }
        return n;
    }
    case Value::value_t::number_float: n.kind = Number::Kind::f64; n.f = v.get<double>(); return n;
    default: return std::nullopt;
    }
}

// Decoder over one borrowed Value. Sequences and records decode their children through short-lived
// child decoders on the stack. The wrapped value must therefore outlive every decoder that refers
// to it.
class ValueDecoder final : public Decoder {
public:
    explicit ValueDecoder(const Value& v) : v_(v) {}

    DResult<bool> read_bool() override {
        if (!v_.is_boolean()) return custom(invalid_type(unexpected_of(v_), "a boolean"));
        return v_.get<bool>();
    }
    DResult<std::string> read_string() override {
        if (!v_.is_string()) return custom(invalid_type(unexpected_of(v_), "a string"));
        return v_.get<std::string>();
    }
    DResult<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
        auto n = number_of(v_);
        if (!n) return custom(invalid_type(unexpected_of(v_), expected));
        return unsigned_from(*n, expected, max);
    }
    DResult<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max) override {
        auto n = number_of(v_);
        if (!n) return custom(invalid_type(unexpected_of(v_), expected));
        return signed_from(*n, expected, min, max);
    }
    DResult<double> read_f64() override {
        auto n = number_of(v_);
        if (!n) return custom(invalid_type(unexpected_of(v_), "f64"));
        return as_f64(*n);
    }
    // Never fails: it only reports whether the value is null and leaves the decision to the
    // caller.
    DResult<bool> read_null() override { return v_.is_null(); }

    // Accepts either a bare string that names the variant or a one-key map whose key names it. In
    // the map form the payload must be null, because only unit variants are decoded here. For
    // example, {"Fast": null} yields Fast's index, while {"Fast": 1} fails with an invalid type
    // against "unit".
    DResult<std::size_t> read_enum(std::span<const std::string_view> names) override {
        const Value* variant = nullptr;
        const Value* inner = nullptr;
        if (v_.is_string()) {
            variant = &v_;
        } else if (v_.is_object()) {
            if (v_.size() != 1) return custom(invalid_value("map", "map with a single key"));
            auto it = v_.begin();
            // Copies the key into a member Value so that variant points at a string Value, as in
            // the bare-string case, and stays alive while text refers to it.
            key_holder_ = it.key();
            variant = &key_holder_;
            inner = &it.value();
        } else {
            return custom(invalid_type(unexpected_of(v_), "string or map"));
        }
        const auto& text = variant->get_ref<const std::string&>();
        std::optional<std::size_t> index;
        // There is no break, so if names repeats an entry, the last matching index wins.
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == text) index = k;
        if (!index) return custom(unknown_variant(text, names));
        if (inner && !inner->is_null()) return custom(invalid_type(unexpected_of(*inner), "unit"));
        return *index;
    }

    // Each element gets its own decoder. The first error from the visitor stops the loop and is
    // returned unchanged.
    DResult<void> read_seq(SeqVisitor& visitor) override {
        if (!v_.is_array()) return custom(invalid_type(unexpected_of(v_), "a sequence"));
        for (const auto& e : v_) {
            ValueDecoder inner(e);
            if (auto r = visitor.read_element(inner); !r) return r;
        }
        return {};
    }

    // Objects are matched by key, and keys the visitor does not list are ignored. Required fields
    // absent from the object are checked only after all present fields have been read, so an error
    // while reading a field is reported before any missing-field error.
    DResult<void> read_record(RecordVisitor& visitor) override {
        if (v_.is_object()) {
            for (auto it = v_.begin(); it != v_.end(); ++it) {
                // Every visitor key is compared against the current object key, so a key the
                // visitor lists twice is read once for each listing.
                for (std::size_t k = 0; k < visitor.field_count(); ++k) {
                    if (visitor.key(k) != it.key()) continue;
                    ValueDecoder inner(it.value());
                    if (auto r = visitor.read_field(k, inner); !r) return r;
                }
            }
            // Only Presence::required fields produce missing_field here. Absent fields with any
            // other presence are left to the visitor.
            for (std::size_t k = 0; k < visitor.field_count(); ++k)
                if (visitor.presence(k) == Presence::required && !v_.contains(std::string(visitor.key(k))))
                    return custom(missing_field(visitor.key(k)));
            return {};
        }
        if (v_.is_array()) {
            std::size_t len = v_.size();
            // Array form: the fields are positional. Fields past the end of the array may be
            // skipped only when defaulted. For example, with 3 fields and a 2-element array,
            // decoding succeeds if field 2 is defaulted. Otherwise it fails with invalid_length(2,
            // …).
            for (std::size_t k = 0; k < visitor.field_count(); ++k) {
                if (k >= len) {
                    if (visitor.presence(k) == Presence::defaulted) continue;
                    return custom(invalid_length(
                        k, fmt::format("struct {} with {} elements", visitor.name(), visitor.field_count())));
                }
                ValueDecoder inner(v_[k]);
                if (auto r = visitor.read_field(k, inner); !r) return r;
            }
            // Surplus elements are rejected only after every field has decoded, and the error
            // reports the actual array length.
            if (len > visitor.field_count()) return custom(invalid_length(len, "fewer elements in array"));
            return {};
        }
        return custom(invalid_type(unexpected_of(v_), fmt::format("struct {}", visitor.name())));
    }

    // Returns a copy of the whole subtree, built from the borrowed reference.
    DResult<Value> read_any() override { return v_; }

private:
    const Value& v_;
    Value key_holder_;
};

}  // namespace

// Runs the caller's read against a decoder over value. Any decoding error becomes an AppError of
// kind json that keeps only the error's message.
Result<void> decode_value(const Value& value, const std::function<DResult<void>(Decoder&)>& read) {
    ValueDecoder decoder(value);
    if (auto r = read(decoder); !r) return std::unexpected(AppError{ErrorKind::json, r.error().message});
    return {};
}

}  // namespace ravo::json
