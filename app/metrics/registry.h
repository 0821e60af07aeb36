// The metrics registry: collectors that build metric families on demand, and
// the gathering of all of them into one ordered list for an exposition.
//
//   auto collector = std::make_shared<MyCollector>();
//   registry.Register("my", collector);
//   mcp::Result<std::vector<Family>> families = registry.Gather();
#ifndef QUILLMAR_METRICS_REGISTRY_H_
#define QUILLMAR_METRICS_REGISTRY_H_

#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/metrics/metrics.pb.h"
#include "quillmar/mcp/protocol/failure.h"

namespace quillmar::metrics {

using Family = io::prometheus::client::MetricFamily;
using MetricType = io::prometheus::client::MetricType;
using Label = std::pair<std::string_view, std::string_view>;

// Something that reports metric families, read afresh at every gathering.
// Collectors are called concurrently and must be safe for that.
class Collector {
 public:
  virtual ~Collector() = default;

  // Appends this collector's families to `out`. A failure fails the whole
  // gathering, so figures that merely cannot be read are left out instead.
  virtual mcp::Result<void> Collect(std::vector<Family>& out) const = 0;
};

class Registry {
 public:
  // Adds `collector` under `key` unless a collector already holds that key,
  // and returns the collector that holds it. Two exposition handlers on one
  // registry thereby share their scrape metrics instead of reporting twice.
  std::shared_ptr<Collector> Register(std::string key, std::shared_ptr<Collector> collector);

  // Every family of every collector: families in ascending byte order of
  // their names, empty ones left out, label pairs ordered by name and series
  // ordered by their label values. Fails when a collector fails or two
  // collectors report a family of the same name.
  mcp::Result<std::vector<Family>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Collector>>> collectors_;
};

// The process-wide registry, holding the process, C++ runtime and log
// collectors.
Registry& DefaultRegistry();

// A family without series; `AddSample` fills it.
Family MakeFamily(std::string_view name, std::string_view help, MetricType type);

// Gives `metric` these labels, in the order given.
void AddLabels(io::prometheus::client::Metric& metric, std::span<const Label> labels);

// Adds a series with one value to a counter, gauge or untyped family.
void AddSample(Family& family, double value, std::initializer_list<Label> labels = {});

// Appends a gauge family with one series without labels.
void AddGauge(std::vector<Family>& out, std::string_view name, std::string_view help, double value);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_REGISTRY_H_
