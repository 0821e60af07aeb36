// How many descriptors the process may hold open.
#ifndef QUILLMAR_RUNTIME_FILE_LIMIT_H_
#define QUILLMAR_RUNTIME_FILE_LIMIT_H_

#include <cstddef>

namespace quillmar {

// Raises the soft limit on open files to the hard one, as servers that hold
// one descriptor per connection do: the usual soft limit of 1,024 would cap
// the server far below what the system allows it. Call it first in `main`.
void raiseOpenFileLimit();

// The soft limit on open files; SIZE_MAX when there is none.
std::size_t openFileLimit();

// How many descriptors the process holds open now.
std::size_t openDescriptors();

}  // namespace quillmar

#endif  // QUILLMAR_RUNTIME_FILE_LIMIT_H_
