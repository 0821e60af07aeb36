/*
 * Keeps collectors under unique keys and turns what they report into one ordered list of families.
 * A gathering copies the collector list under the lock, runs the collectors without it, drops
 * empty families, sorts by name, rejects duplicates and orders labels and series. The free
 * functions build the families that collectors append: the type must be set first, since adding a
 * sample chooses the value's field by it.
 */
#include "app/metrics/registry.h"

#include <algorithm>

#include "app/metrics/log_collector.h"
#include "app/metrics/process_collector.h"
#include "app/metrics/runtime.h"
#include "quillmar/mcp/protocol/format.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::LabelPair;
using io::prometheus::client::Metric;

void SortLabels(Metric& metric) {
  auto& labels = *metric.mutable_label();
  std::sort(labels.begin(), labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name() < b.name(); });
}

// Compares by position, so both metrics need their labels sorted by name first. With equal shared
// values the one with fewer labels comes first, and equal label values fall back to the timestamp,
// which reads as zero where unset.
bool LabelValuesLess(const Metric& a, const Metric& b) {
  const int shared = std::min(a.label_size(), b.label_size());
  for (int i = 0; i < shared; ++i) {
    if (a.label(i).value() != b.label(i).value()) return a.label(i).value() < b.label(i).value();
  }
  if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
  return a.timestamp_ms() < b.timestamp_ms();
}

void Normalize(Family& family) {
  auto& metrics = *family.mutable_metric();
  for (Metric& metric : metrics) SortLabels(metric);
  std::sort(metrics.begin(), metrics.end(), LabelValuesLess);
}

}  // namespace

std::shared_ptr<Collector> Registry::Register(std::string key,
                                              std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  for (const auto& [held_key, held] : collectors_) {
    // The first holder stays and the new collector is not added, so the caller must go on with the
    // returned one.
    if (held_key == key) return held;
  }
  collectors_.emplace_back(std::move(key), collector);
  return collector;
}

mcp::Result<std::vector<Family>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Collect outside the lock, so a slow collector holds up no registration.
    std::lock_guard lock(mu_);
    for (const auto& entry : collectors_) collectors.push_back(entry.second);
  }
  std::vector<Family> families;
  for (const auto& collector : collectors) {
    if (auto collected = collector->Collect(families); !collected.ok()) {
      return collected.failure();
    }
  }
  // Empty families go before the duplicate check, so one without series does not clash with a
  // filled one of the same name.
  std::erase_if(families, [](const Family& family) { return family.metric_size() == 0; });
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name() < b.name(); });
  for (std::size_t i = 0; i < families.size(); ++i) {
    // After sorting, equal names are neighbours, so comparing with the previous family is enough
    // to find a duplicate.
    if (i > 0 && families[i].name() == families[i - 1].name()) {
      return mcp::Errorf("metric family %s was collected more than once", families[i].name());
    }
    Normalize(families[i]);
  }
  return families;
}

Registry& DefaultRegistry() {
  // A function-local static is initialized once while concurrent first callers wait, so they too
  // find the three collectors registered.
  static Registry* const registry = [] {
    auto* created = new Registry;  // never destroyed: scrapes may run during exit
    created->Register("process", std::make_shared<ProcessCollector>());
    created->Register("cxx_runtime", std::make_shared<RuntimeCollector>());
    created->Register("log", std::make_shared<LogCollector>());
    return created;
  }();
  return *registry;
}

Family MakeFamily(std::string_view name, std::string_view help, MetricType type) {
  Family family;
  family.set_name(std::string(name));
  family.set_help(std::string(help));
  family.set_type(type);
  return family;
}

void AddLabels(Metric& metric, std::span<const Label> labels) {
  for (const auto& [name, label_value] : labels) {
    // The views are copied into the message, so a caller may pass temporary strings.
    LabelPair& pair = *metric.add_label();
    pair.set_name(std::string(name));
    pair.set_value(std::string(label_value));
  }
}

void AddSample(Family& family, double value, std::initializer_list<Label> labels) {
  Metric& metric = *family.add_metric();
  AddLabels(metric, std::span(labels.begin(), labels.size()));
  switch (family.type()) {
    case io::prometheus::client::COUNTER:
      metric.mutable_counter()->set_value(value);
      return;
    case io::prometheus::client::GAUGE:
      metric.mutable_gauge()->set_value(value);
      return;
    default:
      metric.mutable_untyped()->set_value(value);
      return;
  }
}

void AddGauge(std::vector<Family>& out, std::string_view name, std::string_view help,
              double value) {
  out.push_back(MakeFamily(name, help, io::prometheus::client::GAUGE));
  AddSample(out.back(), value);
}

}  // namespace quillmar::metrics
