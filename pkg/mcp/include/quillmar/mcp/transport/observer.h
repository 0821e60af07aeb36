// What the transport reports about its own work, for whoever wants to watch
// it (the metrics do): tasks starting and ending, and how long a task that
// gave the others their turn waited before it ran again.
//
//   class Counting : public mcp::transport::TransportObserver {
//     void TaskStarted(Task) override { ++tasks; }
//     void TaskEnded(Task) override { --tasks; }
//     std::atomic<int> tasks{0};
//   };
#ifndef QUILLMAR_MCP_TRANSPORT_OBSERVER_H_
#define QUILLMAR_MCP_TRANSPORT_OBSERVER_H_

#include <chrono>

namespace mcp::transport {

// Called from every thread that runs the transport's work, so an
// implementation must be safe for concurrent calls and quick: the calls sit
// on the request path.
class TransportObserver {
 public:
  enum class Task { kListener, kHttpConnection, kWebSocketConnection };

  virtual ~TransportObserver() = default;

  virtual void TaskStarted(Task) {}
  virtual void TaskEnded(Task) {}

  // A ready task waited `delay` for the event loop to run it.
  virtual void Rescheduled(std::chrono::steady_clock::duration /*delay*/) {}
};

// An observer that ignores everything: the default where nobody watches.
TransportObserver& NoObserver();

// Reports one task as running for its own lifetime.
class ObservedTask {
 public:
  ObservedTask(TransportObserver& observer, TransportObserver::Task task)
      : observer_(observer), task_(task) {
    observer_.TaskStarted(task_);
  }
  ~ObservedTask() { observer_.TaskEnded(task_); }
  ObservedTask(const ObservedTask&) = delete;
  ObservedTask& operator=(const ObservedTask&) = delete;

 private:
  TransportObserver& observer_;
  const TransportObserver::Task task_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_OBSERVER_H_
