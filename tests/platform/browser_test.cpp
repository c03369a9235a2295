#include "platform/browser.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/scratch.h"
#include "test_support/file_contents.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

// PATH for the duration of a test.
class PathGuard {
public:
    explicit PathGuard(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathGuard() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

TEST(SystemBrowser, NamesTheMissingProgram) {
    test::ScratchDir empty;
    PathGuard path(empty.path().string());
    auto browser = make_system_browser();
    const AppError missing{ErrorKind::io,
                           "xdg-open was not found (install xdg-utils): No such file or directory (os error 2)"};
    EXPECT_EQ(browser->open_folder(empty.path()), std::unexpected(missing));
    EXPECT_EQ(browser->open_url("https://ravo.gg/login"), std::unexpected(missing));
}

TEST(SystemBrowser, HandsTheFolderToXdgOpen) {
    test::ScratchDir dir;
    const fs::path seen = dir / "seen";
    {
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".part' && mv '" << seen.string()
               << ".part' '" << seen.string() << "'\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    PathGuard path(dir.path().string() + ":/usr/bin:/bin");
    const fs::path folder = dir / "logs with spaces";
    ASSERT_TRUE(make_system_browser()->open_folder(folder));
    for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(test::read_file(seen), folder.string());
}

}  // namespace
}  // namespace ravo::platform
