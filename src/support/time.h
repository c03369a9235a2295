#pragma once

#include <chrono>
#include <string>

namespace ravo::time {

using Clock = std::chrono::system_clock;

// UTC, RFC 3339, whole seconds (fraction dropped), "Z": 2025-03-04T05:06:07Z.
std::string rfc3339_seconds(Clock::time_point t);
inline std::string now_rfc3339_seconds() { return rfc3339_seconds(Clock::now()); }

// UTC, RFC 3339 with "+00:00"; a non-zero fraction is written with 3, 6 or 9
// digits, whichever is the fewest that holds it: 2025-03-04T05:06:07.120+00:00.
std::string rfc3339_offset(Clock::time_point t);

}  // namespace ravo::time
