#pragma once

namespace ravo::files::testing {

// Makes the Nth (from 0) step of the next file operations (open, write,
// sync, rename, ...) fail with EIO; -1 turns injection off. For tests that
// prove a failed write leaves the old file intact and no temporary behind.
void fail_step(int n);

}  // namespace ravo::files::testing
