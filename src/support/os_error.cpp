// io_error_text on POSIX, where the generic and the system category both
// hold errno values. The Windows definitions are in platform/windows/win32.cpp.
#include "support/result.h"

#include <cstring>

#include <fmt/format.h>

namespace ravo {

std::string io_error_text(int errno_value) {
    return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return io_error_text(ec.value());
    return ec.message();
}

}  // namespace ravo
