// The exposition handler, apart from any transport: one request's method,
// "Accept" and "Accept-Encoding" values in, one reply out. The listener sends
// the reply and then completes the scrape, so a scrape is counted only once
// its reply is out and never shows in its own output.
//
//   ScrapeHandler handler;  // registers the scrape metrics
//   Scrape scrape = handler.Serve({.method = "GET", .accept = accept});
//   Send(scrape.reply());
//   scrape.Complete();
#ifndef QUILLMAR_METRICS_SCRAPE_HANDLER_H_
#define QUILLMAR_METRICS_SCRAPE_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/metrics/registry.h"

namespace quillmar::metrics {

struct ScrapeRequest {
  std::string_view method = "GET";
  std::string_view accept = {};           // empty when the header is absent
  std::string_view accept_encoding = {};  // empty when the header is absent
};

struct ScrapeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // False for HEAD: the headers describe the body, but it is not sent.
  bool send_body = true;
};

// The scrape counter (by status code) and the in-flight gauge.
class ScrapeMetrics : public Collector {
 public:
  ScrapeMetrics();

  void Begin();
  void End(int status);

  mcp::Result<void> Collect(std::vector<Family>& out) const override;

 private:
  std::atomic<std::int64_t> in_flight_{0};
  mutable std::mutex mu_;
  // Keyed by HTTP status code, a three-digit number, so it stays small.
  std::vector<std::pair<int, std::uint64_t>> scrapes_by_code_;
};

// One scrape in progress: it holds the in-flight gauge up until it completes.
class Scrape {
 public:
  // Raises the in-flight gauge of `metrics`.
  explicit Scrape(std::shared_ptr<ScrapeMetrics> metrics);
  Scrape(Scrape&& other) noexcept = default;
  Scrape& operator=(Scrape&&) = delete;
  ~Scrape();

  ScrapeReply& reply() { return reply_; }
  const ScrapeReply& reply() const { return reply_; }

  // Counts the scrape under its reply's status and lowers the in-flight gauge.
  // Call it once the reply is sent or sending has failed; destruction does it
  // for a scrape not yet completed.
  void Complete();

 private:
  std::shared_ptr<ScrapeMetrics> metrics_;
  ScrapeReply reply_;
};

class ScrapeHandler {
 public:
  // Registers the scrape metrics in `registry`, which the handler serves.
  explicit ScrapeHandler(Registry& registry = DefaultRegistry());

  // Builds the reply to one scrape. The in-flight gauge is raised from here
  // until the scrape completes.
  Scrape Serve(const ScrapeRequest& request) const;

 private:
  Registry& registry_;
  std::shared_ptr<ScrapeMetrics> metrics_;
};

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_SCRAPE_HANDLER_H_
