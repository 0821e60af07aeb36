// How many descriptors the process may hold open.
#ifndef QUILLMAR_RUNTIME_FILE_LIMIT_H_
#define QUILLMAR_RUNTIME_FILE_LIMIT_H_

namespace quillmar {

// Raises the soft limit on open files to the hard one, as servers that hold
// one descriptor per connection do: the usual soft limit of 1,024 would cap
// the server far below what the system allows it. Call it first in `main`.
void raiseOpenFileLimit();

}  // namespace quillmar

#endif  // QUILLMAR_RUNTIME_FILE_LIMIT_H_
