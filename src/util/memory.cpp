#include "util/memory.h"

#include <malloc.h>

namespace util {

bool return_large_blocks_to_system() {
  // glibc's own starting bound; setting it turns the raising off.
  constexpr int kLargeBlock = 128 * 1024;
  return ::mallopt(M_MMAP_THRESHOLD, kLargeBlock) == 1;
}

}  // namespace util
