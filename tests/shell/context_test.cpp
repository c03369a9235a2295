/*
 * Tests build_app_context over the embedded assets: identity fields, the single window
 * configuration, package metadata and grant count. It also tests the Content-Security-Policy text
 * built for a page and the decoded default window icon. The icon test decodes the PNG stored
 * inside icons/icon.ico with gdk-pixbuf and compares it byte for byte with the context's RGBA
 * pixels. A table test pins parse_version's strict three-part rule.
 */
#include "shell/context.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "test_support/build_paths.h"

namespace ravo::shell {
namespace {

TEST(AppContext, IdentityWindowAndPackage) {
    AppContext context = build_app_context(embedded_assets());
    EXPECT_EQ(context.product_name, "Ravo Desktop Client");
    EXPECT_EQ(context.version, "0.1.0");
    EXPECT_EQ(context.identifier, "tiv.ravo.desktop");

    ASSERT_EQ(context.windows.size(), 1u);
    // window() looks a window up by label and gives null for a label it does not hold, as the
    // check on "other" shows.
    const WindowConfig* main = context.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->page, "/index.html");
    EXPECT_EQ(main->title, "Ravo");
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1180, 760));
    EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(760, 640));
    EXPECT_TRUE(main->centered);
    EXPECT_TRUE(main->resizable);
    EXPECT_EQ(context.window("other"), nullptr);

    EXPECT_EQ(context.package.name, "Ravo Desktop Client");
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0}));
    EXPECT_EQ(context.package.authors, "Ravo");
    EXPECT_EQ(context.package.description, "Desktop client for Ravo auto rendering and contributed render workers");
    EXPECT_EQ(context.package.package_name, "ravo_desktop_client");
    // The same count as GrantTable::application_defaults in grants_test.
    EXPECT_EQ(context.grants.size(), 104u);
}

TEST(AppContext, ContentSecurityPolicyText) {
    AppContext context = build_app_context(embedded_assets());
    // The hash of the first inline script; .at(0) throws if the assets report none.
    const std::string hash = context.assets.script_hashes().at(0);
    // One line, with directives joined by "; " and script-src ending in the script hash.
    EXPECT_EQ(csp_text(context, "/index.html"),
              "default-src 'self'; "
              "connect-src ravo://localhost https://ravo.gg https://api.github.com https://github.com "
              "https://objects.githubusercontent.com http://127.0.0.1:* ws://127.0.0.1:*; "
              "img-src 'self' data: ravo://localhost https:; "
              "style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; "
              "script-src 'self' " +
                  hash);
}

TEST(AppContext, DefaultIconIsThePixelsOfIconIco) {
    AppContext context = build_app_context(embedded_assets());
    ASSERT_TRUE(context.default_window_icon);
    const RgbaImage& icon = *context.default_window_icon;
    ASSERT_EQ(icon.width, 256u);
    ASSERT_EQ(icon.height, 256u);
    // 256 × 256 × 4 = 262144, so four bytes per pixel and rows packed with no padding; the
    // indexing below relies on that.
    ASSERT_EQ(icon.rgba.size(), 262144u);

    // The ICO's one entry, a 256 x 256 PNG (0 means 256 in its directory),
    // through an independent decoder: gdk-pixbuf's PNG loader.
    std::ifstream in(test::source_dir() + "/icons/icon.ico", std::ios::binary);
    // The whole file, read in binary mode so no bytes are altered.
    const std::string ico{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // 22 bytes reach the header and the first directory entry up to the last field read below
    // (offset 18, four bytes).
    ASSERT_GE(ico.size(), 22u);
    // Reads a little-endian 32-bit value by shifting in bytes from at+3 down to at.
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(ico[at + static_cast<std::size_t>(i)]);
        return v;
    };
    // The literal fixes the header bytes, so an icon with a different header or entry count fails
    // here.
    ASSERT_EQ(ico.substr(0, 8), std::string("\0\0\1\0\1\0\0\0", 8));
    // substr(position, length): le32(18) is where the PNG starts and le32(14) is how many bytes it
    // takes.
    const std::string png = ico.substr(le32(18), le32(14));
    // The eight-byte PNG signature proves the cut landed on the image.
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    ASSERT_NE(loader, nullptr) << (error ? error->message : "");
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error))
        << (error ? error->message : "");
    // A reference is taken so the pixbuf outlives the loader's unref on the next line.
    GdkPixbuf* pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 256);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 256);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // The pixbuf's rowstride may exceed 1024, so its rows are indexed by stride while the icon's
    // are indexed by a fixed 1024.
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::size_t mismatches = 0;
    bool any_transparent = false, any_opaque = false;
    // x counts bytes, not pixels. Every byte of every row is compared, and x % 4 == 3 picks out
    // the alpha bytes.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256 * 4; ++x) {
            auto want = pixels[y * stride + x];
            auto got = static_cast<unsigned char>(icon.rgba[static_cast<std::size_t>(y) * 1024 + x]);
            if (want != got) ++mismatches;
            if (x % 4 == 3) (got == 0 ? any_transparent : any_opaque) = true;
        }
    g_object_unref(pixbuf);
    EXPECT_EQ(mismatches, 0u);
    // A round badge: transparent corners, an opaque middle (catches a lost alpha channel).
    EXPECT_TRUE(any_transparent);
    EXPECT_TRUE(any_opaque);
    // The top-left pixel's alpha is 0. The centre pixel (128,128) has its alpha at
    // (128·256+128)·4+3 = 131587, and that alpha must be 255.
    EXPECT_EQ(static_cast<unsigned char>(icon.rgba[3]), 0);
    EXPECT_EQ(static_cast<unsigned char>(icon.rgba[(128 * 256 + 128) * 4 + 3]), 255);
}

TEST(AppContext, ParseVersion) {
    struct Case {
        const char* text;
        std::optional<SemanticVersion> want;
    };
    // parse_version accepts exactly three dot-separated decimal numbers without leading zeros and
    // nothing after them; anything else gives nullopt.
    const Case cases[] = {
        {"0.1.0", SemanticVersion{0, 1, 0}},
        {"10.20.30", SemanticVersion{10, 20, 30}},
        {"1.2", std::nullopt},        // a part missing
        {"1.2.3.4", std::nullopt},    // a part too many
        {"01.2.3", std::nullopt},     // leading zero
        {"1.2.3-beta", std::nullopt}, // pre-release part is not ours
        {"1..3", std::nullopt},       // empty part
        {"a.b.c", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ravo::shell
