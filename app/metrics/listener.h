// The metrics listener: a second HTTP listener, apart from the protocol one,
// that serves the process-wide registry on "/metrics" for scraping.
//
//   std::thread(quillmar::startMetricsServer, config.MetricsPort).detach();
#ifndef QUILLMAR_METRICS_LISTENER_H_
#define QUILLMAR_METRICS_LISTENER_H_

#include <string>

namespace quillmar {

// Serves the metrics on every interface at `port` (text, passed on
// unchecked). Returns only when the listener cannot listen or stops serving,
// after logging why; nothing else in the process depends on it.
void startMetricsServer(const std::string& port);

}  // namespace quillmar

#endif  // QUILLMAR_METRICS_LISTENER_H_
