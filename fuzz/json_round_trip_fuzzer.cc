// The JSON reader on any bytes. What it accepts must write, read back, and
// write the very same bytes again; a plain value must read back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "quillmar/mcp/protocol/json.h"

using quillmar::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const mcp::Result<mcp::Value> read = mcp::ReadJson(input);
  if (!read.ok()) return 0;
  const mcp::Result<std::string> written = mcp::WriteJson(*read);
  Require(written.ok(), "a value that was read writes");
  const mcp::Result<mcp::Value> reread = mcp::ReadJson(*written);
  Require(reread.ok(), "written JSON reads back");
  const mcp::Result<std::string> rewritten = mcp::WriteJson(*reread);
  Require(rewritten.ok(), "a value read back writes");
  Require(*rewritten == *written, "reading back and writing again gives the same bytes");
  if (mcp::IsPlainJson(*read)) Require(*reread == *read, "a plain value reads back equal");
  return 0;
}
