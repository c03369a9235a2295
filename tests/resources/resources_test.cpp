// The resources that windres put into the Windows programs, read back from
// the program files: the version block, the icon and the manifest. The
// resource section is parsed by our own reader; Windows's own version
// reader and the loaded common controls confirm that the system sees them.

#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/pe_resources.h"
#include "test_support/build_paths.h"
#include "test_support/file_contents.h"

namespace ravo::testing {
namespace {

constexpr std::uint16_t rt_icon = 3, rt_version = 16, rt_group_icon = 14, rt_manifest = 24;

std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::filesystem::path this_program() {
    wchar_t buffer[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, n));
}

// The programs that carry the application's resources.
std::vector<std::filesystem::path> programs() {
    std::vector<std::filesystem::path> out{this_program()};
#ifdef RAVO_WITH_INVOKE
    out.emplace_back(test::invoke_program());
#endif
    return out;
}

const PeResource* find(const PeResources& all, std::uint16_t type, std::uint16_t id) {
    for (const auto& r : all.resources)
        if (r.type == type && r.id == id) return &r;
    return nullptr;
}

// The one image of icons/icon.ico, as the file stores it.
std::string ico_image() {
    std::string ico = test::read_file(test::source_dir() + "/icons/icon.ico");
    if (ico.size() < 22 || le(ico, 4, 2) != 1) return {};
    return ico.substr(le(ico, 18, 4), le(ico, 14, 4));
}

class ProgramResources : public ::testing::TestWithParam<std::filesystem::path> {
protected:
    void SetUp() override {
        file_ = test::read_file(GetParam());
        ASSERT_FALSE(file_.empty()) << GetParam();
        all_ = read_pe_resources(file_);
        ASSERT_EQ(all_.error, "");
    }
    std::string file_;
    PeResources all_;
};

TEST_P(ProgramResources, VersionBlock) {
    const PeResource* version = find(all_, rt_version, 1);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->language, 0);  // language neutral
    auto root = parse_version_block(version->data);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->key, "VS_VERSION_INFO");

    // VS_FIXEDFILEINFO: signature, structure version, then the file and
    // product versions as two 32-bit halves each (0.1 | 0.0).
    ASSERT_EQ(root->value.size(), 52u);
    EXPECT_EQ(le(root->value, 0, 4), 0xfeef04bdu);
    EXPECT_EQ(le(root->value, 8, 4), 0x00000001u);
    EXPECT_EQ(le(root->value, 12, 4), 0x00000000u);
    EXPECT_EQ(le(root->value, 16, 4), 0x00000001u);
    EXPECT_EQ(le(root->value, 20, 4), 0x00000000u);

    const VersionNode* strings = root->child("StringFileInfo");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->children.size(), 1u);
    const VersionNode& table = strings->children[0];
    EXPECT_EQ(table.key, "000004b0");  // language neutral, Unicode (1200)
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& v : table.children) values.emplace_back(v.key, v.value);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"CompanyName", "ravo"},
        {"FileDescription", "Ravo Desktop Client"},
        {"FileVersion", "0.1.0"},
        {"ProductName", "Ravo Desktop Client"},
        {"ProductVersion", "0.1.0"},
    };
    EXPECT_EQ(values, want);

    const VersionNode* vars = root->child("VarFileInfo");
    ASSERT_NE(vars, nullptr);
    const VersionNode* translation = vars->child("Translation");
    ASSERT_NE(translation, nullptr);
    EXPECT_EQ(translation->value, std::string("\x00\x00\xb0\x04", 4));
}

TEST_P(ProgramResources, IconIsTheIcoImageAsPng) {
    const PeResource* group = find(all_, rt_group_icon, 1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->language, 0);
    // GRPICONDIR: reserved, type 1 (icon), one entry of 14 bytes whose last
    // field names the RT_ICON resource; 0 x 0 stands for 256 x 256.
    ASSERT_EQ(group->data.size(), 6u + 14u);
    EXPECT_EQ(le(group->data, 2, 2), 1u);
    EXPECT_EQ(le(group->data, 4, 2), 1u);
    EXPECT_EQ(le(group->data, 6, 1), 0u);
    EXPECT_EQ(le(group->data, 7, 1), 0u);
    EXPECT_EQ(le(group->data, 14, 4), ico_image().size());
    const PeResource* image = find(all_, rt_icon, static_cast<std::uint16_t>(le(group->data, 18, 2)));
    ASSERT_NE(image, nullptr);

    ASSERT_GE(image->data.size(), 24u);
    EXPECT_EQ(image->data.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // IHDR's width and height, big-endian.
    EXPECT_EQ(image->data.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
    EXPECT_TRUE(image->data == ico_image()) << "the icon resource differs from icons/icon.ico's image";
}

TEST_P(ProgramResources, ManifestDependsOnCommonControls6) {
    const PeResource* manifest = find(all_, rt_manifest, 1);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->language, 0);
    const std::string& xml = manifest->data;
    std::size_t dependency = xml.find("<dependentAssembly>");
    ASSERT_NE(dependency, std::string::npos) << xml;
    std::size_t end = xml.find("</dependentAssembly>", dependency);
    ASSERT_NE(end, std::string::npos) << xml;
    std::string identity = xml.substr(dependency, end - dependency);
    for (const char* attribute : {"type=\"win32\"", "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                                  "publicKeyToken=\"6595b64144ccf1df\""})
        EXPECT_NE(identity.find(attribute), std::string::npos) << attribute << " missing in\n" << identity;
}

TEST_P(ProgramResources, WindowsReadsTheVersionBlock) {
    std::wstring path = GetParam().wstring();
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    wchar_t* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\StringFileInfo\\000004b0\\ProductName",
                                 reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(std::wstring(text), L"Ravo Desktop Client");
    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramResources, ::testing::ValuesIn(programs()),
                         [](const auto& info) { return info.param.stem().string() == "invoke" ? "invoke" : "self"; });

// The manifest takes effect: the common controls load from the side-by-side
// store's 6.0 assembly, which only the manifest's dependency selects
// (without it they come from the system folder).
TEST(ProgramManifest, CommonControls6AreLoaded) {
    HMODULE controls = ::LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(controls, nullptr);
    wchar_t buffer[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(controls, buffer, MAX_PATH);
    std::wstring path(buffer, n);
    for (auto& c : path) c = static_cast<wchar_t>(std::towlower(c));
    EXPECT_NE(path.find(L"\\winsxs\\"), std::wstring::npos) << std::filesystem::path(path).string();
    EXPECT_NE(path.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
        << std::filesystem::path(path).string();
}

}  // namespace
}  // namespace ravo::testing
