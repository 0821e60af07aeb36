// The JSON writer and reader for dynamic values and records.
//
// The writer produces compact text: map keys in byte order, record fields in
// declared order, doubles with their shortest round-trip digits, and strings
// escaped so that the text is safe to embed in HTML (<, >, & and the two line
// separators become \u escapes; invalid UTF-8 becomes \ufffd).
//
// The reader accepts exactly one RFC 8259 value, nested at most
// `kMaxJsonDepth` levels. It never recurses per nesting level, so any input is
// safe to read on a small stack.
#ifndef QUILLMAR_MCP_PROTOCOL_JSON_H_
#define QUILLMAR_MCP_PROTOCOL_JSON_H_

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

inline constexpr std::size_t kMaxJsonDepth = 10000;

// Appends the compact JSON text of `value` to `out`. On failure (a double that
// is not finite anywhere in the value) `out` is left as it was.
Result<void> AppendJson(const Value& value, std::string& out);

// The compact JSON text of `value`, without a final line feed.
Result<std::string> WriteJson(const Value& value);

// Writes the compact JSON text followed by one line feed.
Result<void> WriteJsonLine(const Value& value, std::ostream& out);

// Appends `text` as a JSON string literal (quotes included).
void AppendJsonString(std::string_view text, std::string& out);

// A piece of JSON text for AppendJsonPieces: text copied as it stands (keys,
// punctuation, literals), or a string literal written from its text.
struct JsonPiece {
  static JsonPiece Raw(std::string_view json) { return {json, false}; }
  static JsonPiece String(std::string_view text) { return {text, true}; }

  std::string_view text;
  bool is_string;
};

// Appends the pieces to `out` in one pass, each string escaped as the writer
// escapes every string.
void AppendJsonPieces(std::initializer_list<JsonPiece> pieces, std::string& out);

// Reads one JSON value. Every number becomes a double.
Result<Value> ReadJson(std::string_view json);

// Reads one JSON-RPC message, or a batch of them, as ReadJson does, except
// that a number given as a message's "id" stays the text it was sent as (an
// encoded value), so that an integer id goes back with its own digits
// however long it is.
Result<Value> ReadJsonMessage(std::string_view json);

// A record field the reader can fill, matched by `key` exactly or, failing
// that, ignoring case (Unicode simple case folding).
struct JsonField {
  enum class Kind {
    kString,  // a JSON string; null leaves the field as it was
    kValue,   // any JSON value; null makes the field null
    kMap,     // a JSON object; null makes the field null
  };
  std::string_view key;
  Kind kind;
  void* target;  // std::string* for kString, Value* otherwise

  static JsonField String(std::string_view key, std::string* target) {
    return {key, Kind::kString, target};
  }
  static JsonField Any(std::string_view key, Value* target) { return {key, Kind::kValue, target}; }
  static JsonField Object(std::string_view key, Value* target) { return {key, Kind::kMap, target}; }
};

// Reads a JSON object into the given fields. Unknown keys are skipped; when two
// keys reach one field the later wins. A top-level null fills nothing. A value
// of the wrong kind fails the read, but only after the whole input was read.
Result<void> ReadJsonRecord(std::string_view json, std::span<const JsonField> fields);

// Whether the JSON text of `value` reads back as `value` itself: numbers only
// as finite doubles, maps but no records, valid UTF-8 in every string and key,
// and shallow nesting. What ReadJson returns is plain unless nested deeply.
bool IsPlainJson(const Value& value);

// Reads a plain value (see IsPlainJson) into the given fields exactly as
// ReadJsonRecord reads its JSON text, without writing that text. The fields
// take their members' values over.
Result<void> ReadValueRecord(Value value, std::span<const JsonField> fields);

// Whether `a` equals `b` under Unicode simple case folding.
bool EqualFoldUtf8(std::string_view a, std::string_view b);

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_JSON_H_
