#include "shell/assets.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "test_support/build_paths.h"
#include "test_support/file_contents.h"

namespace ravo::shell {
namespace {

namespace fs = std::filesystem;

const fs::path dist = fs::path(test::source_dir()) / "dist";

std::string sha256_base64(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// The page shell names its one module script by key.
std::string script_key(const std::string& html) {
    auto tag = html.find("<script type=\"module\"");
    auto src = html.find("src=\"", tag);
    auto end = html.find('"', src + 5);
    return html.substr(src + 5, end - src - 5);
}

TEST(EmbeddedAssets, EveryBuiltFileIsServedByteForByteUnderItsKey) {
    EmbeddedAssets assets = embedded_assets();
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
        keys.insert(key);
        auto served = assets.get(key);
        ASSERT_TRUE(served) << key;
        EXPECT_EQ(*served, test::read_file(entry.path())) << key;
    }
    // Nothing stored that the build did not write.
    std::set<std::string> stored;
    for (const auto& file : assets.files()) stored.insert(std::string(file.key));
    EXPECT_EQ(stored, keys);
    EXPECT_TRUE(keys.contains("/index.html"));
    EXPECT_TRUE(keys.contains("/logo-lg.png"));
    EXPECT_TRUE(keys.contains("/favicon.svg"));
}

TEST(EmbeddedAssets, ScriptHashIsTheSha256OfTheServedScript) {
    EmbeddedAssets assets = embedded_assets();
    auto html = assets.get("/index.html");
    ASSERT_TRUE(html);
    auto script = assets.get(script_key(*html));
    ASSERT_TRUE(script) << script_key(*html);

    ASSERT_EQ(assets.script_hashes().size(), 1u);
    const std::string& hash = assets.script_hashes().front();
    EXPECT_EQ(hash, "'sha256-" + sha256_base64(*script) + "'");
    EXPECT_EQ(hash.size(), 53u);
    // The page has no hashes of its own; other pages get only the global one.
    EXPECT_EQ(assets.hashes_for("/index.html"), std::vector<std::string>{hash});
    EXPECT_EQ(assets.hashes_for("/other.html"), std::vector<std::string>{hash});
}

TEST(EmbeddedAssets, PageShellLinksItsOwnFilesAndHasNoInlineScript) {
    auto html = embedded_assets().get("/index.html");
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("href=\"/favicon.svg\""), std::string::npos);
    EXPECT_NE(html->find("<title>ravo-desktop-client</title>"), std::string::npos);
    EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_EQ(html->find("<style"), std::string::npos);
    // Every script tag has a src: nothing inline for the policy to allow.
    for (auto pos = html->find("<script"); pos != std::string::npos; pos = html->find("<script", pos + 1))
        EXPECT_NE(html->substr(pos, html->find('>', pos) - pos).find("src=\""), std::string::npos);
}

TEST(EmbeddedAssets, LookupIsByExactKey) {
    EmbeddedAssets assets = embedded_assets();
    // Each of these is a near miss of a real key; none may be served.
    for (const char* key : {"/", "", "index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/./index.html",
                            "/assets/../index.html", "/index.html?x=1", "/missing.png"})
        EXPECT_FALSE(assets.get(key)) << key;
}

TEST(EmbeddedAssets, MimeTypesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-x.js", "text/javascript"},
        {"/assets/index-x.css", "text/css"},
        {"/logo-lg.png", "image/png"},
        {"/favicon.svg", "image/svg+xml"},
        {"/data.bin", "application/octet-stream"},
        {"/html", "application/octet-stream"},  // no dot: not an .html file
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(mime_type_for(key), type) << key;
}

TEST(EmbeddedAssets, DamagedOrOversizedStreamsYieldNothing) {
    const StoredAsset good = embedded_assets().files().front();
    std::string stream(good.brotli);
    auto whole = brotli_decompress(stream);
    ASSERT_TRUE(whole);

    // Cut short: the stream never reaches its end.
    EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() / 2)));
    // Bytes after a complete stream are not part of it.
    EXPECT_FALSE(brotli_decompress(stream + "x"));
    // Not Brotli at all.
    EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff not brotli"));
    // The size limit: exactly enough passes, one byte less fails.
    EXPECT_TRUE(brotli_decompress(stream, whole->size()));
    EXPECT_FALSE(brotli_decompress(stream, whole->size() - 1));

    const StoredAsset damaged[] = {{"/index.html", std::string_view(stream.data(), stream.size() / 2)}};
    EmbeddedAssets table(damaged, {}, {});
    EXPECT_FALSE(table.get("/index.html"));
    EXPECT_TRUE(table.contains("/index.html"));
}

}  // namespace
}  // namespace ravo::shell
