/*
 * Hands out one process-wide observer, built on the first call.
 */
#include "quillmar/mcp/transport/observer.h"

namespace mcp::transport {

TransportObserver& NoObserver() {
  static TransportObserver nobody;
  return nobody;
}

}  // namespace mcp::transport
