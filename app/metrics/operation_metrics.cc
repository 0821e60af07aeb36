#include "app/metrics/operation_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "quillmar/mcp/protocol/envelope.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::COUNTER;
using io::prometheus::client::GAUGE;
using io::prometheus::client::HISTOGRAM;
using io::prometheus::client::Metric;

// The registry key of the operation metrics; only this file registers under it.
constexpr char kOperationMetricsKey[] = "mcp_operations";

// The label value of every name that has no series of its own, as
// OpenTelemetry writes an unknown HTTP method.
constexpr std::string_view kOther = "_OTHER";

constexpr std::string_view kToolsCall = "tools/call";

// The methods of the Model Context Protocol: the well-known values of
// OpenTelemetry's "mcp.method.name".
constexpr std::array<std::string_view, 25> kMcpMethods = {
    "completion/complete",
    "elicitation/create",
    "initialize",
    "logging/setLevel",
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/message",
    "notifications/progress",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/tools/list_changed",
    "ping",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "resources/subscribe",
    "resources/templates/list",
    "resources/unsubscribe",
    "roots/list",
    "sampling/createMessage",
    "tools/call",
    "tools/list",
};

// OpenTelemetry's recommended bucket bounds for MCP operation durations.
constexpr std::array<double, 14> kBucketSeconds = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,
                                                   2,    5,    10,   30,  60,  120, 300};
constexpr std::array<std::int64_t, kBucketSeconds.size()> kBucketNanoseconds = [] {
  std::array<std::int64_t, kBucketSeconds.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    bounds[i] = static_cast<std::int64_t>(kBucketSeconds[i] * 1e9 + 0.5);
  }
  return bounds;
}();
// One bucket per bound and the last for durations above every bound.
constexpr std::size_t kBuckets = kBucketSeconds.size() + 1;

std::vector<std::string> KnownErrorTypes() {
  std::vector<std::string> types;
  for (const std::int64_t code :
       {mcp::ErrorCodeParseError, mcp::ErrorCodeInvalidRequest, mcp::ErrorCodeMethodNotFound,
        mcp::ErrorCodeInvalidParams, mcp::ErrorCodeInternalError, mcp::ErrorCodeServerError,
        mcp::ErrorCodeUnauthorized, mcp::ErrorCodeForbidden, mcp::ErrorCodeNotFound,
        mcp::ErrorCodeTimeout, mcp::ErrorCodeRateLimit}) {
    types.push_back(std::to_string(code));
  }
  types.emplace_back("tool_error");
  types.emplace_back("cancelled");
  return types;
}

template <typename Word>
std::uint64_t Load(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// A name's length, its first and last eight bytes and, when longer than
// sixteen, the eight after the first: all of a name of up to 24 bytes, so
// that most names are compared as four words. Loads are of fixed widths,
// which compile to plain moves.
struct NameKey {
  explicit NameKey(std::string_view name) : size(name.size()) {
    const char* data = name.data();
    if (size >= 8) {
      head = Load<std::uint64_t>(data);
      tail = Load<std::uint64_t>(data + size - 8);
      if (size > 16) middle = Load<std::uint64_t>(data + 8);
    } else if (size >= 4) {
      head = Load<std::uint32_t>(data) | Load<std::uint32_t>(data + size - 4) << 32;
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        head = head << 8 | static_cast<unsigned char>(data[i]);
      }
    }
  }

  // Names differ in these words in practice; a collision only costs a
  // comparison more.
  std::uint64_t Hash() const {
    const std::uint64_t mixed = (head ^ (tail * 0x9e3779b97f4a7c15u) ^ size) * 0xff51afd7ed558ccdu;
    return mixed ^ (mixed >> 32);
  }

  bool operator==(const NameKey&) const = default;

  std::uint64_t head = 0;
  std::uint64_t middle = 0;
  std::uint64_t tail = 0;
  std::size_t size;
};

// Names longer than this have bytes between the key's words.
constexpr std::size_t kKeyedBytes = 24;

// Whether two names longer than kKeyedBytes with equal keys, and so of equal
// length, are equal.
[[gnu::noinline]] bool RestEqual(std::string_view a, std::string_view b) {
  const std::size_t rest = a.size() - kKeyedBytes;
  return a.substr(16, rest) == b.substr(16, rest);
}

// A fixed set of names and their positions, found without allocating. A name
// outside the set has the position after theirs, that of "_OTHER".
class NameIndex {
 public:
  explicit NameIndex(std::vector<std::string> names) {
    std::erase(names, kOther);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(names.size() * 4, 8)), kEmpty);
    mask_ = slots_.size() - 1;
    for (std::string& name : names) {
      if (Find(name) != names_.size()) continue;  // a repeated name keeps its first position
      const NameKey key(name);
      std::size_t at = key.Hash() & mask_;
      while (slots_[at] != kEmpty) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::uint32_t>(names_.size());
      names_.push_back(std::move(name));
      keys_.push_back(key);
    }
  }

  std::size_t Find(std::string_view name) const {
    const NameKey key(name);
    for (std::size_t at = key.Hash() & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t slot = slots_[at];
      if (slot == kEmpty) return names_.size();
      if (keys_[slot] == key && (key.size <= kKeyedBytes || RestEqual(names_[slot], name))) {
        return slot;
      }
    }
  }

  // The known names and "_OTHER".
  std::size_t positions() const { return names_.size() + 1; }

  std::string_view Name(std::size_t position) const {
    return position < names_.size() ? std::string_view(names_[position]) : kOther;
  }

 private:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

  std::vector<std::string> names_;
  std::vector<NameKey> keys_;
  // At most a quarter full, so that probing ends soon for any name.
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// Written by one thread only, with plain loads and stores; atomic so that a
// gathering may read it meanwhile. Cache lines of its own keep threads from
// slowing each other down.
struct alignas(64) Series {
  void Add(std::chrono::nanoseconds took) {
    const std::int64_t nanoseconds = std::max<std::int64_t>(took.count(), 0);
    std::size_t bucket = 0;
    while (bucket < kBucketNanoseconds.size() && nanoseconds > kBucketNanoseconds[bucket]) {
      ++bucket;
    }
    Bump(counts[bucket], 1);
    Bump(total_nanoseconds, static_cast<std::uint64_t>(nanoseconds));
  }

  static void Bump(std::atomic<std::uint64_t>& figure, std::uint64_t by) {
    figure.store(figure.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  std::array<std::atomic<std::uint64_t>, kBuckets> counts{};
  std::atomic<std::uint64_t> total_nanoseconds{0};
};

// One thread's series, each made on its first observation.
struct Shard {
  explicit Shard(std::size_t keys) : series(keys) {}
  ~Shard() {
    for (std::atomic<Series*>& held : series) delete held.load(std::memory_order_relaxed);
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  Series& At(std::size_t key) {
    Series* held = series[key].load(std::memory_order_relaxed);
    if (held == nullptr) {
      held = new Series;
      series[key].store(held, std::memory_order_release);
    }
    return *held;
  }

  const std::thread::id owner = std::this_thread::get_id();
  std::vector<std::atomic<Series*>> series;
};

// The histogram of one key, summed over the shards.
struct SeriesTotal {
  bool seen = false;
  std::array<std::uint64_t, kBuckets> counts{};
  std::uint64_t total_nanoseconds = 0;

  std::uint64_t count() const {
    std::uint64_t sum = 0;
    for (const std::uint64_t bucket : counts) sum += bucket;
    return sum;
  }
};

struct TransportLabels {
  std::string_view transport;
  std::string_view protocol;  // empty: the label is left out
};

// OpenTelemetry's MCP conventions: "pipe" for stdio, "tcp" under HTTP and
// WebSocket, which "network.protocol.name" tells apart.
constexpr TransportLabels TransportLabelsOf(mcp::TransportKind kind) {
  switch (kind) {
    case mcp::TransportKind::kWebSocket:
      return {"tcp", "websocket"};
    case mcp::TransportKind::kHttp:
      return {"tcp", "http"};
    case mcp::TransportKind::kStdio:
      return {"pipe", ""};
  }
  return {"", ""};
}

constexpr std::array<mcp::TransportKind, 3> kTransports = {
    mcp::TransportKind::kWebSocket, mcp::TransportKind::kStdio, mcp::TransportKind::kHttp};

struct SessionCount {
  std::atomic<std::int64_t> open{0};
  std::atomic<bool> seen{false};
};

}  // namespace

class OperationFigures : public Collector {
 public:
  explicit OperationFigures(std::vector<std::string> tools)
      : methods_(std::vector<std::string>(kMcpMethods.begin(), kMcpMethods.end())),
        tools_(std::move(tools)),
        errors_(KnownErrorTypes()),
        tools_call_(methods_.Find(kToolsCall)),
        // Keys run over the methods, then the tools of "tools/call", each
        // with success first and then every error type.
        error_positions_(1 + errors_.positions()),
        keys_((methods_.positions() + tools_.positions()) * error_positions_),
        id_(next_id_.fetch_add(1, std::memory_order_relaxed)) {}

  void Record(const mcp::AnswerInfo& info, std::chrono::nanoseconds took) {
    ShardOfThisThread().At(KeyOf(info)).Add(took);
  }

  void SessionOpened(mcp::TransportKind kind) {
    SessionCount& count = sessions_[IndexOf(kind)];
    count.seen.store(true, std::memory_order_relaxed);
    count.open.fetch_add(1, std::memory_order_relaxed);
  }

  void SessionClosed(mcp::TransportKind kind) {
    sessions_[IndexOf(kind)].open.fetch_sub(1, std::memory_order_relaxed);
  }

  mcp::Result<void> Collect(std::vector<Family>& out) const override {
    CollectOperations(out);
    out.push_back(
        MakeFamily("mcp_server_sessions", "Number of MCP sessions open, by transport.", GAUGE));
    for (const mcp::TransportKind kind : kTransports) {
      const SessionCount& count = sessions_[IndexOf(kind)];
      if (!count.seen.load(std::memory_order_relaxed)) continue;
      const double open = static_cast<double>(count.open.load(std::memory_order_relaxed));
      const TransportLabels labels = TransportLabelsOf(kind);
      if (labels.protocol.empty()) {
        AddSample(out.back(), open, {{"network_transport", labels.transport}});
      } else {
        AddSample(
            out.back(), open,
            {{"network_transport", labels.transport}, {"network_protocol_name", labels.protocol}});
      }
    }
    return {};
  }

 private:
  std::size_t KeyOf(const mcp::AnswerInfo& info) const {
    std::size_t operation = methods_.Find(info.method);
    if (operation == tools_call_ && !info.tool.empty()) {
      operation = methods_.positions() + tools_.Find(info.tool);
    }
    const std::size_t error = info.error_type.empty() ? 0 : 1 + errors_.Find(info.error_type);
    return operation * error_positions_ + error;
  }

  static std::size_t IndexOf(mcp::TransportKind kind) {
    return static_cast<std::size_t>(std::ranges::find(kTransports, kind) - kTransports.begin());
  }

  // The method position of an operation position: "tools/call" for a tool.
  std::size_t MethodOf(std::size_t operation) const {
    return operation < methods_.positions() ? operation : tools_call_;
  }

  // A thread keeps its shard across observers and calls: the last figures it
  // fed and its shard there are remembered, and only a thread that feeds
  // other figures than last time looks its shard up under the lock.
  [[gnu::noinline]] Shard& ShardOfThisThread() {
    struct Remembered {
      std::uint64_t figures_id;
      Shard* shard;
    };
    thread_local Remembered remembered{0, nullptr};
    if (remembered.figures_id != id_) remembered = {id_, &FindOrAddShard()};
    return *remembered.shard;
  }

  // A thread that ended leaves its shard, figures and all, to the next thread
  // given its id (by then joined or gone), so the shards are as many as the
  // threads that run at once.
  [[gnu::noinline]] Shard& FindOrAddShard() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(mu_);
    for (const std::unique_ptr<Shard>& shard : shards_) {
      if (shard->owner == self) return *shard;
    }
    return *shards_.emplace_back(std::make_unique<Shard>(keys_));
  }

  std::vector<SeriesTotal> Totals() const {
    std::vector<SeriesTotal> totals(keys_);
    std::lock_guard lock(mu_);
    for (const std::unique_ptr<Shard>& shard : shards_) {
      for (std::size_t key = 0; key < keys_; ++key) {
        const Series* series = shard->series[key].load(std::memory_order_acquire);
        if (series == nullptr) continue;
        SeriesTotal& total = totals[key];
        total.seen = true;
        for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
          total.counts[bucket] += series->counts[bucket].load(std::memory_order_relaxed);
        }
        total.total_nanoseconds += series->total_nanoseconds.load(std::memory_order_relaxed);
      }
    }
    return totals;
  }

  void CollectOperations(std::vector<Family>& out) const {
    Family durations = MakeFamily("mcp_server_operation_duration_seconds",
                                  "Time the server took to answer an MCP message.", HISTOGRAM);
    Family messages = MakeFamily("mcp_server_messages_total",
                                 "Total number of MCP messages answered, by method.", COUNTER);
    std::vector<std::uint64_t> by_method(methods_.positions());
    std::vector<bool> method_seen(methods_.positions());
    const std::vector<SeriesTotal> totals = Totals();
    for (std::size_t key = 0; key < keys_; ++key) {
      if (!totals[key].seen) continue;
      const std::size_t operation = key / error_positions_;
      AddHistogram(durations, totals[key], OperationLabels(operation, key % error_positions_));
      by_method[MethodOf(operation)] += totals[key].count();
      method_seen[MethodOf(operation)] = true;
    }
    for (std::size_t method = 0; method < by_method.size(); ++method) {
      if (!method_seen[method]) continue;
      AddSample(messages, static_cast<double>(by_method[method]),
                {{"mcp_method_name", methods_.Name(method)}});
    }
    out.push_back(std::move(durations));
    out.push_back(std::move(messages));
  }

  std::vector<Label> OperationLabels(std::size_t operation, std::size_t error) const {
    std::vector<Label> labels{{"mcp_method_name", methods_.Name(MethodOf(operation))}};
    if (operation >= methods_.positions()) {
      labels.emplace_back("gen_ai_tool_name", tools_.Name(operation - methods_.positions()));
    }
    if (error > 0) labels.emplace_back("error_type", errors_.Name(error - 1));
    return labels;
  }

  static void AddHistogram(Family& family, const SeriesTotal& total,
                           const std::vector<Label>& labels) {
    Metric& metric = *family.add_metric();
    AddLabels(metric, labels);
    auto& histogram = *metric.mutable_histogram();
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < kBucketSeconds.size(); ++bucket) {
      cumulative += total.counts[bucket];
      auto& written = *histogram.add_bucket();
      written.set_upper_bound(kBucketSeconds[bucket]);
      written.set_cumulative_count(cumulative);
    }
    histogram.set_sample_count(cumulative + total.counts.back());
    histogram.set_sample_sum(static_cast<double>(total.total_nanoseconds) / 1e9);
  }

  // Figures are told apart by an id that is never reused, so that a thread
  // does not take the address of figures made after others were destroyed
  // for the ones it remembers.
  static inline std::atomic<std::uint64_t> next_id_{1};

  const NameIndex methods_;
  const NameIndex tools_;
  const NameIndex errors_;
  const std::size_t tools_call_;
  const std::size_t error_positions_;
  const std::size_t keys_;
  const std::uint64_t id_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::array<SessionCount, kTransports.size()> sessions_;
};

OperationObserver::OperationObserver(std::vector<std::string> tools, Registry& registry)
    : figures_(std::static_pointer_cast<OperationFigures>(registry.Register(
          kOperationMetricsKey, std::make_shared<OperationFigures>(std::move(tools))))) {}

void OperationObserver::Answered(const mcp::AnswerInfo& info, std::chrono::nanoseconds took) {
  figures_->Record(info, took);
}

void OperationObserver::SessionOpened(mcp::TransportKind kind) { figures_->SessionOpened(kind); }

void OperationObserver::SessionClosed(mcp::TransportKind kind) { figures_->SessionClosed(kind); }

}  // namespace quillmar::metrics
