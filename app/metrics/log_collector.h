// The log collector: lines the process-wide log dropped because standard
// error did not take them in time. A rising count means the log's reader
// (a pipe, the journal) falls behind the events; the log itself says so too.
#ifndef QUILLMAR_METRICS_LOG_COLLECTOR_H_
#define QUILLMAR_METRICS_LOG_COLLECTOR_H_

#include <vector>

#include "app/metrics/registry.h"

namespace quillmar::metrics {

class LogCollector : public Collector {
 public:
  mcp::Result<void> Collect(std::vector<Family>& out) const override;
};

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_LOG_COLLECTOR_H_
