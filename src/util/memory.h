// How the process's allocator hands memory back to the system.
#pragma once

namespace util {

// Makes every block of 128 KiB or more a mapping of its own, unmapped when it
// is freed. By default glibc raises that bound to the size of the largest
// block freed so far (up to 32 MiB), after which such blocks come from the
// thread arenas and stay resident once freed: a recognition allocates and
// frees tens of MiB on threads that come and go, so the resident size would
// climb and fall by tens of MiB from one take to the next and stay up while
// the application sits idle. Call it once, early, before other threads run.
// False when the allocator refused the setting.
bool return_large_blocks_to_system();

}  // namespace util
