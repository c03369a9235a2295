# The libraries of the Windows build, found in the static prefix of
# scripts/install-windows-deps (cmake/mingw-w64.cmake points the search
# there), under the target names the components use on Linux.
set(prefix ${RAVO_WINDOWS_PREFIX})
if(NOT EXISTS ${prefix}/.complete)
  message(FATAL_ERROR "No finished Windows prefix at ${prefix}: run scripts/install-windows-deps")
endif()

# Static archives only: a DLL's import library would tie the programs to a
# DLL beside them (Debian's mingw zlib ships both).
set(ZLIB_USE_STATIC_LIBS ON)
find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
# The system libraries the static libcrypto calls (its pkg-config file
# forgets bcrypt, which its random generator uses).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32 bcrypt)

# Windows 10 API level; no min/max macros from <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)

# Boost 1.81's Process v2 includes <Windows.h>, a name mingw spells in lower
# case; the shim folder holds that one spelling.
set(shim ${CMAKE_BINARY_DIR}/windows-shim)
file(WRITE ${shim}/Windows.h "#include <windows.h>\n")

# Debian's header-only libraries, through the prefix's folder that links to
# them and nothing else.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE ${prefix}/include ${shim})
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(Boost::url STATIC IMPORTED)
set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libboost_url.a)
target_link_libraries(Boost::url INTERFACE Boost::headers)
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${prefix}/include)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${prefix}/include)

add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
target_include_directories(PkgConfig::BROTLI INTERFACE ${prefix}/include)
# brotlicommon after the two that use it.
target_link_libraries(PkgConfig::BROTLI INTERFACE
  ${prefix}/lib/libbrotlidec.a ${prefix}/lib/libbrotlienc.a ${prefix}/lib/libbrotlicommon.a)
unset(prefix)
unset(shim)
