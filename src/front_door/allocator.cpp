/*
 * Wraps two glibc malloc calls, whose results are not checked.
 */
#include "front_door/allocator.h"

#include <malloc.h>

namespace vesk::Http {

void settle_allocator() {
  mallopt(M_ARENA_MAX, 1);
}

void give_back_freed_memory() {
  malloc_trim(0);
}

}  // namespace vesk::Http
