/*
 * Applies the heap policy through glibc's malloc controls.
 */
#include "app/runtime/heap.h"

#include <malloc.h>

namespace quillmar {

void configureHeap() {
  // Setting either threshold also switches off glibc's own run-time adjustment of the mapping
  // threshold.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptBytes));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedBlockBytes));
}

void returnFreedMemory() { malloc_trim(0); }

}  // namespace quillmar
