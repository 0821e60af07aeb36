// Pieces of short texts, such as header values and lines of /proc files. Every
// piece is a view into the text it came from.
#ifndef QUILLMAR_METRICS_TEXT_PIECES_H_
#define QUILLMAR_METRICS_TEXT_PIECES_H_

#include <string_view>

namespace quillmar::metrics {

// `text` without the spaces and tabs around it.
std::string_view TrimSpaces(std::string_view text);

// Calls `visit` with each piece of `text` between separators.
template <class Visit>
void ForEachPiece(std::string_view text, char separator, Visit visit) {
  while (true) {
    const auto end = text.find(separator);
    visit(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_TEXT_PIECES_H_
