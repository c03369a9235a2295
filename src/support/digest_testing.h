#pragma once

namespace ravo::digest::testing {

// Makes the Nth (from 0) step of the next file digests (an open or a read)
// fail with EIO; -1 turns injection off. For tests of a file that cannot be
// read, which a test running as root cannot make with permissions.
void fail_file_read(int n);

}  // namespace ravo::digest::testing
