#pragma once

namespace ravo::osu_stable::testing {

// Makes the Nth (from 0) open or read of a mapset file during the next
// archive builds fail with EIO; -1 turns injection off. For tests that prove
// a failed build leaves no archive behind.
void fail_mapset_read(int n);

}  // namespace ravo::osu_stable::testing
