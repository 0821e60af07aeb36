// The process collector: CPU time, file descriptors, memory and start time of
// this process, read afresh from /proc at every gathering. A figure that
// cannot be read is left out silently; without /proc nothing is reported.
#ifndef QUILLMAR_METRICS_PROCESS_COLLECTOR_H_
#define QUILLMAR_METRICS_PROCESS_COLLECTOR_H_

#include <string>
#include <vector>

#include "app/metrics/registry.h"

namespace quillmar::metrics {

class ProcessCollector : public Collector {
 public:
  // `proc_root` is where the /proc file system is mounted.
  explicit ProcessCollector(std::string proc_root = "/proc");

  mcp::Result<void> Collect(std::vector<Family>& out) const override;

 private:
  void CollectStat(std::vector<Family>& out) const;
  void CollectOpenFds(std::vector<Family>& out) const;
  void CollectLimits(std::vector<Family>& out) const;

  std::string proc_root_;
};

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_PROCESS_COLLECTOR_H_
