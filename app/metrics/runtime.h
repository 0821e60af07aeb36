// The C++ runtime collector, and the figures the program's other parts feed
// it: running tasks and event-loop scheduling delays. The other figures (OS
// threads, allocator, context switches, versions) are read at each gathering.
//
//   metrics::ScopedTask task;  // in a connection coroutine, for its lifetime
//   metrics::ObserveSchedulingDelay(0.0004);
#ifndef QUILLMAR_METRICS_RUNTIME_H_
#define QUILLMAR_METRICS_RUNTIME_H_

#include <string>
#include <vector>

#include "app/metrics/registry.h"

namespace quillmar::metrics {

// Counts as one running task of the process while it lives.
class ScopedTask {
 public:
  ScopedTask();
  ~ScopedTask();
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
};

// Records how long a task that was ready waited before the event loop ran it.
void ObserveSchedulingDelay(double seconds);

// The text of the info metric's "version" label: compiler, standard library
// and C library versions.
std::string RuntimeVersion();

class RuntimeCollector : public Collector {
 public:
  // `proc_root` is where the /proc file system is mounted.
  explicit RuntimeCollector(std::string proc_root = "/proc");

  mcp::Result<void> Collect(std::vector<Family>& out) const override;

 private:
  std::string proc_root_;
};

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_RUNTIME_H_
