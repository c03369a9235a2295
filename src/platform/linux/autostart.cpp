/*
 * Writes or removes a desktop entry that starts the running executable at sign-in. XdgAutostart
 * resolves its folder at every call, either the one given to make_autostart_in or roaming
 * application data plus "autostart". Enabling creates that folder and replaces the entry
 * atomically; disabling deletes it. The Exec value comes from desktop_exec_argument: quoting
 * first, then string-value escaping on top.
 */
#include "platform/linux/autostart.h"

#include <cerrno>
#include <system_error>

#include "platform/known_folders.h"
#include "support/files.h"

namespace ravo::platform {
namespace linux_desktop {
namespace {

namespace fs = std::filesystem;

class XdgAutostart final : public Autostart {
public:
    explicit XdgAutostart(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

protected:
    Result<void> enable_impl(const fs::path& executable) override {
        auto folder = resolved();
        if (!folder) return std::unexpected(folder.error());
        if (auto made = files::create_dirs(*folder); !made) return made;
        return files::write_atomic(*folder / autostart_file_name, autostart_desktop_entry(executable));
    }

    Result<void> disable_impl() override {
        auto folder = resolved();
        if (!folder) return std::unexpected(folder.error());
        std::error_code ec;
        fs::remove(*folder / autostart_file_name, ec);
        // A missing entry already means disabled; any other removal error is reported.
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(ErrorKind::io, io_error_text(ec.value()));
        return {};
    }

private:
    // Resolved at each call, so that a changed XDG_CONFIG_HOME is seen.
    Result<fs::path> resolved() const {
        // A folder given to make_autostart_in wins; make_autostart passes none.
        if (folder_) return *folder_;
        auto roaming = roaming_app_data();
        if (!roaming) return fail(ErrorKind::io, "could not resolve the autostart folder");
        return *roaming / "autostart";
    }

    std::optional<fs::path> folder_;
};

// The characters that the Exec key's quoting rules escape with "\".
bool escaped_in_quotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (escaped_in_quotes(c)) quoted += '\\';
        // Doubling "%" keeps the launcher from reading field codes, so "a%b" is written "a%%b".
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string-value escapes apply before the quoting rule when the file
    // is read, so they are applied last here.
    std::string value;
    // Every "\" from the quoting step is doubled here, so /opt/a$b becomes "/opt/a\$b" after
    // quoting and "/opt/a\\$b" in the file.
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string autostart_desktop_entry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ravo Desktop Client\n"
           "Exec=" +
           desktop_exec_argument(executable.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::unique_ptr<Autostart> make_autostart_in(std::filesystem::path folder) {
    return std::make_unique<XdgAutostart>(std::move(folder));
}

}  // namespace linux_desktop

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    // The kernel's link gives the running image's path even when it was started through a relative
    // path.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ErrorKind::io, io_error_text(ec.value()));
    return path;
}

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<linux_desktop::XdgAutostart>(std::nullopt); }

}  // namespace ravo::platform
