// Awaitables whose work runs on threads of ours.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace korvane::py {

// The completion side of an awaitable: settles the asyncio future that the
// awaiting coroutine waits on. Settling may happen on any thread; it is handed
// to the future's event loop with loop.call_soon_threadsafe. Only the first
// settle counts.
class AsyncResult : public std::enable_shared_from_this<AsyncResult> {
 public:
  AsyncResult(pybind11::object loop, pybind11::object future);
  ~AsyncResult();

  // Settles with the value that make_value builds; make_value runs with the
  // GIL held (on the settling thread).
  void resolve(const std::function<pybind11::object()>& make_value);
  void resolve_none();
  // Settles with an error; the awaiting coroutine raises its Python form
  // (see errors.hpp: a Python error keeps its very exception object).
  void reject(std::exception_ptr error);

  // True once the awaiting side was cancelled (its future was cancelled).
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // fn runs once if the awaiting side is cancelled, on the event loop's
  // thread with the GIL held. Set it before work can settle the result.
  void on_cancel(std::function<void()> fn);

  // Internal: called from the future's done-callback.
  void notify_cancelled();

 private:
  void settle(bool ok, pybind11::object value);

  pybind11::object loop_;
  pybind11::object future_;
  std::atomic<bool> settled_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex cancel_mutex_;
  std::function<void()> cancel_fn_;
};

// A coroutine object. When awaited, it creates a future on the running loop
// and calls start(result) on the loop's thread with the GIL held; the
// coroutine then returns the value (or raises the error) that the work
// settles result with. Nothing starts before the coroutine is awaited.
pybind11::object make_awaitable(std::function<void(std::shared_ptr<AsyncResult>)> start);

// Prepares the helpers above; called once by the package body.
void install_awaitable_helpers();

}  // namespace korvane::py
