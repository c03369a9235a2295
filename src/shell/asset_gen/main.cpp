// Build-time generator of the embedded front end and the default window icon.
//
//   ravo_asset_gen assets <dist-dir> <out.cpp>
//       Every file below <dist-dir> becomes one Brotli stream keyed by "/" +
//       its relative path; the module script named by index.html is hashed
//       (SHA-256, Base64) for the page's content security policy.
//   ravo_asset_gen icon <icon.ico> <out.cpp>
//       The 256 x 256 image of the ICO (stored as PNG, the form the
//       executable's icon resource takes) as straight RGBA rows from top to
//       bottom.
//
// The output is C++ source defining the functions of shell/embedded.h. It
// is written to a temporary file and renamed, so an interrupted run never
// leaves a half-written source for the next build to compile.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <png.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "ravo_asset_gen: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(fmt::format("cannot read {}", path.string()));
    std::ostringstream out;
    out << in.rdbuf();
    if (!in && !in.eof()) die(fmt::format("cannot read {}", path.string()));
    return out.str();
}

// A file that already holds `text` is left alone: its time stamp stays, so
// the build compiles and links nothing for an unchanged front end.
void write_file_atomically(const fs::path& path, const std::string& text) {
    if (std::error_code ec; fs::is_regular_file(path, ec) && read_file(path) == text) return;
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) die(fmt::format("cannot write {}", tmp.string()));
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) die(fmt::format("cannot rename {}: {}", tmp.string(), ec.message()));
}

std::string brotli_compress(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_base64(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) die("SHA-256 failed");
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// A C++ string literal (octal escapes: at most three digits, so the next
// character can never be swallowed), split into lines of about 80 columns.
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 76) {
            out += "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            column += 1;
        } else {
            out += fmt::format("\\{:03o}", c);
            column += 4;
        }
    }
    return out + "\"";
}

// The module scripts that the page shell names: src="..." of every
// <script type="module" ...> tag.
std::vector<std::string> module_scripts(std::string_view html) {
    std::vector<std::string> found;
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string_view::npos) {
        std::size_t end = html.find('>', pos);
        if (end == std::string_view::npos) break;
        std::string_view tag = html.substr(pos, end - pos);
        pos = end;
        if (tag.find("type=\"module\"") == std::string_view::npos) continue;
        std::size_t src = tag.find("src=\"");
        if (src == std::string_view::npos) continue;
        src += 5;
        std::size_t close = tag.find('"', src);
        if (close == std::string_view::npos) continue;
        found.emplace_back(tag.substr(src, close - src));
    }
    return found;
}

int generate_assets(const fs::path& dist, const fs::path& out_path) {
    if (!fs::is_regular_file(dist / "index.html"))
        die(fmt::format("{} holds no index.html: build the web UI first (npm ci && npm run build in ui/)",
                        dist.string()));

    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
        files.emplace_back(std::move(key), entry.path());
    }
    std::sort(files.begin(), files.end());

    auto scripts = module_scripts(read_file(dist / "index.html"));
    if (scripts.size() != 1)
        die(fmt::format("index.html names {} module scripts; the page has exactly one", scripts.size()));
    const std::string& script_key = scripts.front();
    if (std::none_of(files.begin(), files.end(), [&](const auto& f) { return f.first == script_key; }))
        die(fmt::format("index.html names {}, which the build output does not hold", script_key));

    std::string src;
    src += "// Generated by ravo_asset_gen from the web UI's build output. Do not edit.\n";
    src += "#include \"shell/embedded.h\"\n\nnamespace ravo::shell {\nnamespace {\n\n";
    std::string table;
    std::string script_hash;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string data = read_file(files[i].second);
        std::string stored = brotli_compress(data);
        if (files[i].first == script_key) script_hash = "'sha256-" + sha256_base64(data) + "'";
        src += fmt::format("// {} ({} bytes, {} stored)\nconstexpr char file_{}[] =\n    {};\n\n", files[i].first,
                           data.size(), stored.size(), i, literal(stored));
        table += fmt::format("    {{{}, {{file_{}, {}}}}},\n", literal(files[i].first), i, stored.size());
    }
    src += "constexpr StoredAsset table[] = {\n" + table + "};\n\n}  // namespace\n\n";
    src += "std::span<const StoredAsset> stored_assets() { return table; }\n\n";
    src += fmt::format("std::string_view ui_script_hash() {{ return {}; }}\n\n", literal(script_hash));
    src += "}  // namespace ravo::shell\n";
    write_file_atomically(out_path, src);
    return 0;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    if (at + 4 > b.size()) die("icon: truncated file");
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    if (at + 2 > b.size()) die("icon: truncated file");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

int generate_icon(const fs::path& ico_path, const fs::path& out_path) {
    constexpr std::uint32_t size = 256;
    std::string ico = read_file(ico_path);
    if (le16(ico, 0) != 0 || le16(ico, 2) != 1) die("icon: not an ICO file");
    std::uint16_t count = le16(ico, 4);
    std::optional<std::string_view> image;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + std::size_t{i} * 16;
        if (entry + 16 > ico.size()) die("icon: truncated directory");
        bool is_256 = ico[entry] == 0 && ico[entry + 1] == 0;
        std::uint32_t bytes = le32(ico, entry + 8), offset = le32(ico, entry + 12);
        if (!is_256) continue;
        if (offset > ico.size() || bytes > ico.size() - offset) die("icon: image runs past the end");
        image = std::string_view(ico).substr(offset, bytes);
    }
    if (!image) die("icon: no 256 x 256 image");
    if (!image->starts_with("\x89PNG\r\n\x1a\n")) die("icon: the 256 x 256 image must be stored as PNG");

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, image->data(), image->size()))
        die(fmt::format("icon: unreadable PNG: {}", png.message));
    if (png.width != size || png.height != size) {
        png_image_free(&png);
        die(fmt::format("icon: the PNG is {} x {}, not 256 x 256", png.width, png.height));
    }
    // Straight (not premultiplied) 8-bit RGBA, rows from the top.
    png.format = PNG_FORMAT_RGBA;
    std::string rgba(PNG_IMAGE_SIZE(png), '\0');
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr))
        die(fmt::format("icon: unreadable PNG: {}", png.message));

    std::string src;
    src += "// Generated by ravo_asset_gen from icons/icon.ico. Do not edit.\n";
    src += "#include \"shell/embedded.h\"\n\nnamespace ravo::shell {\nnamespace {\n\n";
    src += fmt::format("constexpr char pixels[] =\n    {};\n\n}}  // namespace\n\n", literal(rgba));
    src += fmt::format(
        "RgbaImage default_window_icon() {{\n    return RgbaImage{{{}, {}, std::string_view(pixels, {})}};\n}}\n\n",
        size, size, rgba.size());
    src += "}  // namespace ravo::shell\n";
    write_file_atomically(out_path, src);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: ravo_asset_gen assets <dist-dir> <out.cpp> | icon <icon.ico> <out.cpp>");
    std::string_view mode = argv[1];
    if (mode == "assets") return generate_assets(argv[2], argv[3]);
    if (mode == "icon") return generate_icon(argv[2], argv[3]);
    die(fmt::format("unknown mode {}", mode));
}
