/*
 * Turns the process-wide count of dropped log lines into one counter family with a single
 * unlabelled sample, read afresh at each collection, with no failure path.
 */
#include "app/metrics/log_collector.h"

#include "quillmar/mcp/server/log.h"

namespace quillmar::metrics {

mcp::Result<void> LogCollector::Collect(std::vector<Family>& out) const {
  out.push_back(MakeFamily("quillmar_log_lines_dropped_total",
                           "Log lines dropped because standard error did not take them in time.",
                           io::prometheus::client::COUNTER));
  AddSample(out.back(), static_cast<double>(mcp::DroppedLogLines()));
  return {};
}

}  // namespace quillmar::metrics
