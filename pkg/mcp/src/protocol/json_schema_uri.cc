/*
 * Resolves URI references against a base by string work alone, and decodes or escapes the text of
 * fragments. ResolveUri first settles the forms that need no path work, then merges the paths,
 * removes dot segments and puts the query and fragment back. Nothing here reports an error:
 * malformed input is carried through as text.
 */
#include "protocol/json_schema_uri.h"

#include <algorithm>
#include <cctype>

#include "quillmar/mcp/protocol/text.h"

namespace mcp {
namespace {

// A "/" before the colon ends the search, so "a/b:c" is a relative path and not a scheme.
bool StartsWithScheme(std::string_view uri) {
  if (uri.empty() || std::isalpha(static_cast<unsigned char>(uri[0])) == 0) return false;
  for (const char c : uri.substr(1)) {
    if (c == ':') return true;
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// Where the path of `uri` starts: after its scheme and authority.
std::size_t PathStart(std::string_view uri) {
  const std::size_t after_scheme = StartsWithScheme(uri) ? uri.find(':') + 1 : 0;
  if (uri.substr(after_scheme, 2) != "//") return after_scheme;
  const std::size_t path = uri.find_first_of("/?#", after_scheme + 2);
  return path == std::string_view::npos ? uri.size() : path;
}

void DropLastSegment(std::string& out) {
  // With no slash left everything is erased, so surplus ".." segments stop at the root.
  const std::size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // For "/a/b/../c", `out` is "/a/b" when "/../c" is reached; it shrinks to "/a", and "/c"
      // then makes it "/a/c".
      input = input.size() == 3 ? "/" : input.substr(3);
      DropLastSegment(out);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 so that a leading "/" goes along with its segment and each round
      // consumes something.
      const std::size_t end = std::min(input.find('/', 1), input.size());
      out.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return out;
}

// The path of `base` merged with the relative path `path` (section 5.2.3).
std::string MergePaths(std::string_view base, std::size_t path_start, std::string_view path) {
  std::string_view base_path = base.substr(path_start);
  // The query is cut off first, or a "/" inside it would pass for the last one of the path.
  base_path = base_path.substr(0, base_path.find('?'));
  const std::size_t slash = base_path.rfind('/');
  if (slash != std::string_view::npos)
    return std::string(base_path.substr(0, slash + 1)).append(path);
  const bool has_authority = path_start >= 2 && base.substr(0, path_start).find("//") != base.npos;
  return std::string(has_authority ? "/" : "").append(path);
}

}  // namespace

std::string_view WithoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

std::string ResolveUri(std::string_view base, std::string_view reference) {
  if (StartsWithScheme(reference)) return std::string(reference);
  base = WithoutFragment(base);
  if (reference.empty()) return std::string(base);
  if (reference[0] == '#') return std::string(base).append(reference);
  if (reference.starts_with("//")) {
    return std::string(base.substr(0, StartsWithScheme(base) ? base.find(':') + 1 : 0))
        .append(reference);
  }
  const std::size_t path_start = PathStart(base);
  const std::size_t suffix_at = std::min(reference.find_first_of("?#"), reference.size());
  const std::string_view path = reference.substr(0, suffix_at);
  const std::string merged =
      path.starts_with('/') ? std::string(path) : MergePaths(base, path_start, path);
  return std::string(base.substr(0, path_start))
      .append(RemoveDotSegments(merged))
      .append(reference.substr(suffix_at));
}

std::string PercentDecode(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size());
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    // Both digits must lie within the text; otherwise, or if one is no hex digit, the "%" is
    // copied as it is.
    const int high =
        i + 2 < fragment.size() && fragment[i] == '%' ? HexDigitValue(fragment[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(fragment[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(fragment[i]);
    }
  }
  return out;
}

void AppendPointerToken(std::string_view token, std::string& out) {
  for (const char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace mcp
