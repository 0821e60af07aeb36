// What a fuzz target checks beyond the sanitizers: a broken promise is
// reported and ends the run, so that libFuzzer keeps the input.
#ifndef QUILLMAR_FUZZ_REQUIRE_H_
#define QUILLMAR_FUZZ_REQUIRE_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmar::fuzz {

inline void Require(bool holds, std::string_view promise) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
  std::abort();
}

}  // namespace quillmar::fuzz

#endif  // QUILLMAR_FUZZ_REQUIRE_H_
