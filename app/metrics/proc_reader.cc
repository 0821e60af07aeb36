/*
 * Reads small text files and picks fields and counts out of them, with an empty result for what
 * cannot be read. The keyed lookup trims the rest of its line and hands it to the count parser.
 * Split fields are views into the caller's text, which must outlive them.
 */
#include "app/metrics/proc_reader.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

#include "quillmar/mcp/protocol/text.h"

namespace quillmar::metrics {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content(kMaxFileBytes, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer ends the read with the end and fail bits set, so only the bad
  // bit counts as failure.
  if (file.bad()) return std::nullopt;
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name: "7 (a) b) S 1" gives "S" and "1".
  const auto command_end = stat.rfind(')');
  if (command_end == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(command_end + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

std::optional<double> ParseCount(std::string_view text) {
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The whole text must be digits: "12 kB", "-5", empty text and a value past 64 bits give
  // nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(count);
}

std::optional<double> ReadKeyedCount(const std::string& path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with(key))
      return ParseCount(mcp::Trim(std::string_view(line).substr(key.size())));
  }
  return std::nullopt;
}

}  // namespace quillmar::metrics
