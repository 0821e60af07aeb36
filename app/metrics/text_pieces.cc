/*
 * Trims a text by narrowing its view, without copying a character.
 */
#include "app/metrics/text_pieces.h"

namespace quillmar::metrics {

std::string_view TrimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // For " ab " first is 1 and the last kept index is 2, giving a length of 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace quillmar::metrics
