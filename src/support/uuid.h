#pragma once

#include <string>

namespace ravo::uuid {

// A random UUID version 4 from the system's random source, hyphenated and in
// lower case (36 characters).
std::string v4();
// The same without hyphens (32 hex digits).
std::string v4_simple();

}  // namespace ravo::uuid
