#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace ravo::test {

// Makes a fresh folder below the system's temporary directory, its name
// `prefix` and a random part. The name holds a Latin and a CJK letter, so
// that every test that works in one also proves non-ASCII paths.
inline std::filesystem::path make_temp_dir(std::string_view prefix = "ravo-test") {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    const std::u8string marker = u8"-\u00fc\u65e5-";
#ifdef _WIN32
    // No mkdtemp here: a random name, taken by a create that fails
    // when the name exists.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::u8string name(prefix.begin(), prefix.end());
        name += marker;
        const std::string number = std::to_string(random());
        name.append(number.begin(), number.end());
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) return base / name;
    }
    std::abort();
#else
    std::u8string name(prefix.begin(), prefix.end());
    name += marker;
    std::string tmpl = (base / name).string() + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
#endif
}

// A fresh folder (make_temp_dir), removed with everything in it when the
// object goes away.
class TempDir {
public:
    TempDir() : path_(make_temp_dir()) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ravo::test
