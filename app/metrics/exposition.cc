/*
 * Hands one metric family to the writer for the requested encoding, which appends to the caller's
 * string and whose result is returned unchanged.
 */
#include "app/metrics/exposition.h"

#include "app/metrics/protobuf_format.h"
#include "app/metrics/text_format.h"
#include "quillmar/mcp/protocol/format.h"

namespace quillmar::metrics {

mcp::Result<void> AppendFamily(const Family& family, Encoding encoding, std::string& out) {
  switch (encoding) {
    case Encoding::kText:
      return AppendText(family, out);
    case Encoding::kProtoDelimited:
      return AppendDelimited(family, out);
    case Encoding::kProtoText:
      return AppendProtoText(family, /*compact=*/false, out);
    case Encoding::kProtoCompactText:
      return AppendProtoText(family, /*compact=*/true, out);
  }
  // Reached when the value matches no case above; `out` is then untouched.
  return mcp::Errorf("unknown encoding");
}

}  // namespace quillmar::metrics
