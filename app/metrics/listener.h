// The metrics listener: a second HTTP listener, apart from the protocol one,
// that serves the process-wide registry on "/metrics" for scraping. It accepts
// on the first of the process's event loops and serves its connections on
// the loops in turn, as the protocol listener does; nothing else in the
// process depends on it.
//
//   std::unique_ptr<quillmar::MetricsListener> metrics =
//       quillmar::startMetricsServer(loop, config.MetricsPort, observer, limits);
#ifndef QUILLMAR_METRICS_LISTENER_H_
#define QUILLMAR_METRICS_LISTENER_H_

#include <memory>
#include <string>

#include "app/metrics/scrape_handler.h"
#include "quillmar/mcp/transport/connection_limits.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/listener.h"
#include "quillmar/mcp/transport/observer.h"
#include "quillmar/mcp/transport/routing.h"

namespace quillmar {

class MetricsListener {
 public:
  // `loop` and `observer` must outlive the listener. The limits' deadlines
  // apply as on the protocol port; so does their connection cap, if any.
  MetricsListener(mcp::transport::EventLoop& loop, mcp::transport::TransportObserver& observer,
                  const mcp::transport::ConnectionLimits& limits);
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Serves on every interface at `port` (text, passed on unchecked) once the
  // loop runs. Failing to listen, or later to accept, is logged and ends this
  // listener alone.
  void Start(const std::string& port);

 private:
  const metrics::ScrapeHandler handler_;
  const mcp::transport::Router router_;
  mcp::transport::HttpListener listener_;
};

// A started metrics listener, to be kept for as long as the loop runs.
std::unique_ptr<MetricsListener> startMetricsServer(mcp::transport::EventLoop& loop,
                                                    const std::string& port,
                                                    mcp::transport::TransportObserver& observer,
                                                    const mcp::transport::ConnectionLimits& limits);

}  // namespace quillmar

#endif  // QUILLMAR_METRICS_LISTENER_H_
