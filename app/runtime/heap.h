// How the process's heap gives memory back to the system.
#ifndef QUILLMAR_RUNTIME_HEAP_H_
#define QUILLMAR_RUNTIME_HEAP_H_

#include <cstddef>

namespace quillmar {

// Freed heap at the top of an arena is kept up to this size instead of being
// handed back after every large message.
inline constexpr std::size_t kHeapKeptBytes = std::size_t{16} << 20;
// Blocks of at least this size are mapped on their own and returned as soon
// as they are freed.
inline constexpr std::size_t kHeapMappedBlockBytes = std::size_t{4} << 20;

// Sets the allocator's policy for the whole process; call it first in `main`.
//
// By default glibc returns the top of the heap to the kernel once more than
// 128 KiB of it is free, so each message of a megabyte or more builds its
// value tree in pages that must be faulted in and zeroed again: that costs as
// much as reading the JSON. Keeping up to 16 MiB lets the next message reuse
// them; what a message of several megabytes needs beyond that comes from
// separate mappings and goes back at once.
void configureHeap();

// Hands every free page of the heap back to the system, those kept above
// included: for after a burst of large messages, which leaves free memory
// scattered through the heap where the kept top does not reach it.
void returnFreedMemory();

}  // namespace quillmar

#endif  // QUILLMAR_RUNTIME_HEAP_H_
