// The server layer's coroutine: a lazy task that produces one `Result`. It
// starts only when awaited by another task (which it then resumes directly,
// without growing the stack) or when started with a completion callback.
// An exception that escapes the coroutine becomes the task's failure.
//
//   mcp::Task<mcp::Result<mcp::Value>> Roots(mcp::Context& ctx) {
//     mcp::Result<mcp::Value> roots = co_await ctx.Request("roots/list", {}, 5s);
//     co_return roots;
//   }
//   std::move(task).Start([](mcp::Result<mcp::Value> result) { ... });
#ifndef QUILLMAR_MCP_SERVER_TASK_H_
#define QUILLMAR_MCP_SERVER_TASK_H_

#include <concepts>
#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

#include "quillmar/mcp/protocol/failure.h"

namespace mcp {

template <class T>
requires std::constructible_from<T, Failure>
class [[nodiscard]] Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;
    // Set by Start: the task owns itself and hands its value here.
    std::function<void(T)> done;

    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(Handle self) noexcept {
        promise_type& promise = self.promise();
        if (promise.continuation) return promise.continuation;
        std::function<void(T)> done = std::move(promise.done);
        T value = std::move(*promise.value);
        self.destroy();
        if (done) done(std::move(value));
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    template <class U>
    requires std::constructible_from<T, U&&>
    void return_value(U&& result) { value.emplace(std::forward<U>(result)); }

    void unhandled_exception() noexcept {
      value.emplace(Failure("internal error: the handler failed unexpectedly"));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Release(); }

  // Awaiting runs the task and resumes the awaiting coroutine with its value.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        return handle;
      }
      T await_resume() { return std::move(*handle.promise().value); }
    };
    return Awaiter{handle_};
  }

  // Runs the task to its end and calls `done` with its value, on whatever
  // thread finishes it: this one when it never suspends.
  void Start(std::function<void(T)> done) && {
    Handle handle = std::exchange(handle_, {});
    handle.promise().done = std::move(done);
    handle.resume();
  }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  void Release() {
    if (handle_) handle_.destroy();
  }

  Handle handle_;
};

// A task that has its value already, for handlers that answer at once.
template <class T>
Task<T> Ready(T value) {
  co_return value;
}

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_TASK_H_
