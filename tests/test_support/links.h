#pragma once

// Symbolic links for the tests of every OS. libstdc++ cannot make them on
// Windows, and Wine's CreateSymbolicLinkW reports success without making
// anything; but a Unix symbolic link inside the Wine prefix's drive is what
// Windows programs there see as a link (one to a folder carries
// FILE_ATTRIBUTE_REPARSE_POINT, one to a file shows only where it resolves
// to). Under Wine the link is therefore made by the machine's own ln, which
// Wine starts like any Windows program. On Windows proper, a symbolic link
// needs developer mode or the privilege to make one.

#include <filesystem>
#include <string>

#ifdef _WIN32
// winsock2.h first, as Asio's headers in the same test want it.
#include <winsock2.h>
#include <windows.h>
#endif

namespace ravo::test {

#ifdef _WIN32
namespace links_detail {

// Wine's own calls between Windows and Unix names (kernel32 exports them
// under Wine only); the names they return are the caller's to free.
using UnixName = char*(CDECL*)(const wchar_t*);
using DosName = wchar_t*(CDECL*)(const char*);

template <class F>
F wine_call(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline bool under_wine() { return wine_call<UnixName>("wine_get_unix_file_name") != nullptr; }

inline std::string unix_name(const std::filesystem::path& path) {
    char* name = wine_call<UnixName>("wine_get_unix_file_name")(std::filesystem::absolute(path).c_str());
    if (name == nullptr) return {};
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

inline std::wstring wide(const std::string& text) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Starts the machine's own `program` (a Unix path) with two arguments after
// "--". Wine gives no handle that waits for a Unix program, so the caller
// looks for the outcome.
inline bool start_native(const char* program, const wchar_t* options, const std::string& a, const std::string& b) {
    wchar_t* dos = wine_call<DosName>("wine_get_dos_file_name")(program);
    if (dos == nullptr) return false;
    const std::wstring path(dos);
    ::HeapFree(::GetProcessHeap(), 0, dos);
    std::wstring command = L"native " + std::wstring(options) + L" -- \"" + wide(a) + L"\"";
    if (!b.empty()) command += L" \"" + wide(b) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

// Waits up to about six seconds for `done`.
template <class F>
bool wait_for(F done) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (done()) return true;
        ::Sleep(20);
    }
    return false;
}

}  // namespace links_detail
#endif

// Whether make_symlink can work here.
inline bool can_make_symlinks() {
#ifdef _WIN32
    return links_detail::under_wine();
#else
    return true;
#endif
}

// Makes `link` a symbolic link to `target` (which need not exist: a
// dangling link). True when the link is there.
inline bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
#ifdef _WIN32
    if (links_detail::under_wine()) {
        // Through the folders, which exist: a dangling target has a name too.
        const std::filesystem::path absolute = std::filesystem::absolute(target);
        const std::string unix_link = links_detail::unix_name(link.parent_path()) + "/" + links_detail::utf8(link.filename());
        const std::string unix_target =
            links_detail::unix_name(absolute.parent_path()) + "/" + links_detail::utf8(absolute.filename());
        if (!links_detail::start_native("/bin/ln", L"-s", unix_target, unix_link)) return false;
    } else {
        const DWORD flags = (std::filesystem::is_directory(target, ec) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
        if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    }
    // A dangling link has no attributes to read through; its own entry is
    // listed in its folder.
    return links_detail::wait_for([&] {
        for (const auto& entry : std::filesystem::directory_iterator(link.parent_path(), ec))
            if (entry.path().filename() == link.filename()) return true;
        return false;
    });
#else
    if (std::filesystem::is_directory(target, ec)) std::filesystem::create_directory_symlink(target, link, ec);
    else std::filesystem::create_symlink(target, link, ec);
    return !ec;
#endif
}

// Removes the folder `path` and everything in it without following a link.
// Under Wine only the machine's own rm can: libstdc++'s remove_all follows
// links to folders (round a cycle for good), and Wine's RemoveDirectoryW
// on a link removes the folder it names. Elsewhere remove_all does.
inline void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
#ifdef _WIN32
    if (links_detail::under_wine()) {
        if (links_detail::start_native("/bin/rm", L"-rf", links_detail::unix_name(path), ""))
            links_detail::wait_for([&] { return !std::filesystem::exists(path, ec) && !ec; });
        return;
    }
#endif
    std::filesystem::remove_all(path, ec);
}

}  // namespace ravo::test
