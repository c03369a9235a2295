#include "state/secrets.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/private_dir.h"
#include "platform/secret_protector.h"
#include "support/files.h"
#include "support/text.h"

namespace ravo::state {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view secret_names[] = {"api_token", "refresh_token", "worker_token", "discord_webhook"};

fs::path secret_file(const AppPaths& paths, SecretKind kind) {
    return paths.secrets_dir / (std::string(secret_name(kind)) + ".dpapi");
}

// The metadata test of the stored format: a file whose metadata can't be
// read counts as absent.
bool file_present(const fs::path& file) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    return !ec && fs::exists(status);
}

// The code point of the UTF-8 sequence at the front of `text` (valid UTF-8)
// and its length in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (length > text.size()) length = 1;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    return {cp, length};
}

// Characters a character literal shows as \u{..}: controls, separators
// other than the plain space, invisible format characters, combining marks,
// private-use characters and non-characters.
bool shown_escaped(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x00, 0x1f},       {0x7f, 0xa0},       {0xad, 0xad},       {0x300, 0x36f},     {0x483, 0x489},
        {0x591, 0x5bd},     {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
        {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},
        {0x2066, 0x206f},   {0x20d0, 0x20f0},   {0x3000, 0x3000},   {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},
        {0xfe00, 0xfe0f},   {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xe0001, 0xe0001},
        {0xe0020, 0xe007f}, {0xe0100, 0xe01ef}, {0xf0000, 0x10ffff},
    };
    if ((c & 0xfffe) == 0xfffe) return true;
    for (const Range& r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// A character as a character literal: 'x', '\'', '\n', '\u{a0}'.
std::string char_literal(std::string_view utf8, char32_t c) {
    std::string inner;
    switch (c) {
    case U'\0': inner = "\\0"; break;
    case U'\t': inner = "\\t"; break;
    case U'\r': inner = "\\r"; break;
    case U'\n': inner = "\\n"; break;
    case U'\'': inner = "\\'"; break;
    case U'\\': inner = "\\\\"; break;
    default:
        if (shown_escaped(c)) inner = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else inner = std::string(utf8);
    }
    return "'" + inner + "'";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

AppError encoding_error(std::string message) {
    return AppError{ErrorKind::config, "invalid protected secret encoding: " + message};
}

// Hex of either case. The length is checked before any digit; then the first
// character that is not a digit is reported with its byte position.
Result<std::vector<std::byte>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(encoding_error("Odd number of digits"));
    std::vector<std::byte> bytes(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = hex_value(text[i]);
        if (value < 0) {
            auto [c, length] = first_code_point(text.substr(i));
            return std::unexpected(encoding_error(fmt::format("Invalid character {} at position {}",
                                                              char_literal(text.substr(i, length), c), i)));
        }
        auto& byte = bytes[i / 2];
        byte = static_cast<std::byte>(i % 2 == 0 ? value << 4 : (std::to_integer<int>(byte) | value));
    }
    return bytes;
}

std::string_view as_text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view secret_name(SecretKind kind) { return secret_names[static_cast<std::size_t>(kind)]; }

Result<std::optional<std::string>> load_secret(const AppPaths& paths, SecretKind kind) {
    const fs::path file = secret_file(paths, kind);
    if (!file_present(file)) return std::nullopt;
    auto contents = files::read_text(file, max_secret_file_bytes);
    if (!contents) return std::unexpected(contents.error());
    const std::string_view trimmed = text::trim(*contents);
    if (trimmed.empty()) return std::nullopt;
    auto blob = decode_hex(trimmed);
    if (!blob) return std::unexpected(blob.error());
    auto plain = platform::make_secret_protector(paths.secrets_dir)->unprotect(*blob);
    if (!plain) return std::unexpected(plain.error());
    return text::utf8_lossy(as_text(*plain));
}

Result<void> store_secret(const AppPaths& paths, SecretKind kind, std::string_view value) {
    // The folder holds the protector's key as well; it is kept owner-only
    // even when it already existed with a wider mode.
    if (auto made = platform::create_private_dir(paths.secrets_dir); !made) return made;
    const fs::path file = secret_file(paths, kind);

    if (text::is_blank(value)) {
        if (!file_present(file)) return {};
        std::error_code ec;
        if (!fs::remove(file, ec) && ec) return std::unexpected(io_error(ec));
        return {};
    }

    // Protect before touching the file, so a failure leaves the old one as it was.
    auto blob = platform::make_secret_protector(paths.secrets_dir)->protect(std::as_bytes(std::span(value)));
    if (!blob) return std::unexpected(blob.error());
    return files::write_atomic(file, text::hex_encode(as_text(*blob)),
                               fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace ravo::state
