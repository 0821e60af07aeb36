/*
 * Answers a metrics scrape and counts it. Serving starts a scrape, which raises the in-flight
 * gauge, then gathers the registry, negotiates a format, writes the families and compresses the
 * body where accepted. The gauge is up before the gathering, so a scrape's own output includes
 * itself as in flight, while its status is counted only at completion. Handlers on one registry
 * share these counts.
 */
#include "app/metrics/scrape_handler.h"

#include <algorithm>
#include <string>

#include "app/metrics/exposition.h"
#include "quillmar/mcp/protocol/format.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::COUNTER;
using io::prometheus::client::GAUGE;

// The registry key of the scrape metrics; only this file registers under it.
constexpr char kScrapeMetricsKey[] = "scrape_handler";

ScrapeReply GatheringFailedReply(const mcp::Failure& failure) {
  ScrapeReply reply;
  reply.status = 500;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body = mcp::Format("An error has occurred while serving metrics:\n\n%s\n", failure);
  return reply;
}

ScrapeReply BuildReply(const Registry& registry, const ScrapeRequest& request) {
  auto families = registry.Gather();
  ScrapeReply reply = families.ok() ? ScrapeReply() : GatheringFailedReply(families.failure());
  // Applies to the error reply as well; the body is built for HEAD too.
  reply.send_body = request.method != "HEAD";
  if (!families.ok()) return reply;

  const Format format = NegotiateFormat(request.accept);
  reply.headers.emplace_back("Content-Type", format.content_type);
  for (const Family& family : *families) {
    // The status is already set, as it would be on the wire: a family that
    // cannot be written cuts the body short instead of turning into an error.
    if (!AppendFamily(family, format.encoding, reply.body).ok()) break;
  }
  if (AcceptsGzip(request.accept_encoding)) {
    reply.headers.emplace_back("Content-Encoding", "gzip");
    auto compressed = Gzip(reply.body);
    reply.body = compressed.ok() ? std::move(*compressed) : std::string();
  }
  return reply;
}

}  // namespace

// Starting these codes at zero makes their series show before the first scrape completes; another
// code gets its entry when it first occurs.
ScrapeMetrics::ScrapeMetrics() : scrapes_by_code_{{200, 0}, {500, 0}, {503, 0}} {}

void ScrapeMetrics::Begin() { in_flight_.fetch_add(1, std::memory_order_relaxed); }

void ScrapeMetrics::End(int status) {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  // Collect walks the vector under the same lock, since adding a code may move its entries.
  std::lock_guard lock(mu_);
  const auto found =
      std::ranges::find(scrapes_by_code_, status, &decltype(scrapes_by_code_)::value_type::first);
  if (found == scrapes_by_code_.end()) {
    scrapes_by_code_.emplace_back(status, 1);
  } else {
    ++found->second;
  }
}

mcp::Result<void> ScrapeMetrics::Collect(std::vector<Family>& out) const {
  out.push_back(MakeFamily("quillmar_metrics_scrapes_total",
                           "Total number of scrapes by HTTP status code.", COUNTER));
  {
    std::lock_guard lock(mu_);
    for (const auto& [code, count] : scrapes_by_code_) {
      AddSample(out.back(), static_cast<double>(count), {{"code", std::to_string(code)}});
    }
  }
  out.push_back(MakeFamily("quillmar_metrics_scrapes_in_flight",
                           "Current number of scrapes being served.", GAUGE));
  AddSample(out.back(), static_cast<double>(in_flight_.load(std::memory_order_relaxed)));
  return {};
}

Scrape::Scrape(std::shared_ptr<ScrapeMetrics> metrics) : metrics_(std::move(metrics)) {
  metrics_->Begin();
}

Scrape::~Scrape() { Complete(); }

void Scrape::Complete() {
  // A null pointer marks a scrape already completed or moved from, so the gauge is lowered once
  // however often this runs, the destructor's call included.
  if (metrics_ == nullptr) return;
  metrics_->End(reply_.status);
  metrics_.reset();
}

// Registration may return an earlier handler's metrics instead of the new object; the unchecked
// cast relies on the key being held by a ScrapeMetrics.
ScrapeHandler::ScrapeHandler(Registry& registry)
    : registry_(registry),
      metrics_(std::static_pointer_cast<ScrapeMetrics>(
          registry.Register(kScrapeMetricsKey, std::make_shared<ScrapeMetrics>()))) {}

Scrape ScrapeHandler::Serve(const ScrapeRequest& request) const {
  Scrape scrape(metrics_);
  scrape.reply() = BuildReply(registry_, request);
  return scrape;
}

}  // namespace quillmar::metrics
