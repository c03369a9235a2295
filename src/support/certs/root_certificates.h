#pragma once

#include <string_view>

namespace ravo::http {

// The public web root certificates built into the program (PEM, the
// concatenated bundle of the build machine, embedded at build time). TLS
// peers are verified against these, never against the OS store.
std::string_view builtin_root_certificates();

}  // namespace ravo::http
