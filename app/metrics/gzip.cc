#include "app/metrics/gzip.h"

#include <zlib.h>

#include <limits>

#include "quillmar/mcp/protocol/format.h"

namespace quillmar::metrics {
namespace {

// A gzip compressor kept for the thread's life: zlib's state takes a few
// hundred KiB, and setting that up anew for each scrape costs more than
// compressing a typical body. Null when zlib could not set it up.
z_stream* ThreadDeflater() {
  struct Deflater {
    Deflater() {
      ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
      if (ready) deflateEnd(&stream);
    }
    z_stream stream{};
    bool ready = false;
  };
  thread_local Deflater deflater;
  return deflater.ready ? &deflater.stream : nullptr;
}

}  // namespace

mcp::Result<std::string> Gzip(std::string_view data) {
  z_stream* stream = ThreadDeflater();
  if (stream == nullptr || deflateReset(stream) != Z_OK) {
    return mcp::Errorf("failed to start gzip compression");
  }
  const uLong bound = deflateBound(stream, data.size());
  if (data.size() > std::numeric_limits<uInt>::max() || bound > std::numeric_limits<uInt>::max()) {
    return mcp::Errorf("metrics body too large to compress");
  }
  std::string compressed(bound, '\0');
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream->avail_in = static_cast<uInt>(data.size());
  stream->next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream->avail_out = static_cast<uInt>(compressed.size());
  const int status = deflate(stream, Z_FINISH);
  compressed.resize(stream->total_out);
  if (status != Z_STREAM_END) return mcp::Errorf("gzip compression failed");
  return compressed;
}

}  // namespace quillmar::metrics
