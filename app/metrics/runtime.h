// The C++ runtime collector, and the figures the transport feeds it through
// its observer: running tasks and event-loop scheduling delays, per loop. The other
// figures (OS threads, allocator, context switches, versions) are read at
// each gathering.
//
//   metrics::RuntimeObserver observer;
//   mcp::transport::HttpListener listener(loop, handler, observer);
#ifndef QUILLMAR_METRICS_RUNTIME_H_
#define QUILLMAR_METRICS_RUNTIME_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "app/metrics/registry.h"
#include "quillmar/mcp/transport/observer.h"

namespace quillmar::metrics {

// Counts the transport's running tasks and records its scheduling delays for
// the collector, each event loop apart. Every observer feeds the same
// process-wide figures; with more than one loop (the most any observer was
// built for), the collector reports them per loop, labelled "loop".
class RuntimeObserver : public mcp::transport::TransportObserver {
 public:
  explicit RuntimeObserver(std::size_t loops = 1);

  void TaskStarted(Task task) override;
  void TaskEnded(Task task) override;
  void Rescheduled(std::chrono::steady_clock::duration delay) override;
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
