// An event loop (an Asio io_context) run by a thread of its own.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include "common/clock.hpp"

namespace korvane {

// Marks the calling thread as background work: it gets its fair share of the
// processor but never preempts the thread that woke it (the capture loop,
// which has a period to keep). Threads it starts afterwards inherit this.
void make_background_thread();

class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& context();
  asio::io_context::executor_type executor();

  // Starts the thread that runs the loop; returns without waiting for it to
  // begin. The thread is detached (it keeps no process alive): join with
  // wait_stopped.
  void start();
  // Asks the loop, through its own queue, to stop after the work of its
  // current turn.
  void request_stop();
  // Waits up to `limit` for the thread to end; true when it ended.
  bool wait_stopped(SteadyClock::duration limit);

  struct State;

 private:
  // Shared with the thread and never freed, since work may still be posted to
  // the loop: a stopped loop keeps its pending work, it is not torn down, and
  // it serves the next LoopThread made (loop_thread.cpp).
  std::shared_ptr<State> state_;
};

}  // namespace korvane
