#include "common/loop_thread.hpp"
#include "common/log.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include "common/clock.hpp"

namespace korvane {

void make_background_thread() {
#ifdef SCHED_BATCH
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);  // best effort
#endif
}

struct LoopThread::State {
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool started = false;
  // Which use of the loop a stop request is for: one asked for by an earlier
  // owner must not stop the next.
  std::atomic<std::uint64_t> generation{0};
};

namespace {

// Loops whose owners are gone. An io_context is never destroyed, since
// whatever still holds one of its executors (a late completion of a closed
// connection) may post to it at any time; a new owner takes a retired loop
// whose thread has ended instead, so that a process that makes loop after
// loop (a session each) holds only as many as ever ran at once, with their
// descriptors. Handlers posted late run on the loop's next owner's thread.
std::mutex g_retired_mutex;
std::vector<std::shared_ptr<LoopThread::State>>* g_retired = new std::vector<std::shared_ptr<LoopThread::State>>();

std::shared_ptr<LoopThread::State> take_retired() {
  std::lock_guard<std::mutex> lock(g_retired_mutex);
  for (auto it = g_retired->begin(); it != g_retired->end(); ++it) {
    std::shared_ptr<LoopThread::State> state = *it;
    std::lock_guard<std::mutex> state_lock(state->mutex);
    if (state->started && !state->ended) continue;  // its thread still runs a handler
    g_retired->erase(it);
    state->generation.fetch_add(1);
    state->context.restart();
    state->started = false;
    state->ended = false;
    return state;
  }
  return std::make_shared<LoopThread::State>();
}

}  // namespace

LoopThread::LoopThread() : state_(take_retired()) {}

LoopThread::~LoopThread() {
  request_stop();
  std::lock_guard<std::mutex> lock(g_retired_mutex);
  g_retired->push_back(std::move(state_));
}

asio::io_context& LoopThread::context() { return state_->context; }
asio::io_context::executor_type LoopThread::executor() { return state_->context.get_executor(); }

void LoopThread::start() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->started = true;
  }
  std::thread([state = state_] {
    for (;;) {
      try {
        state->context.run();
        break;
      } catch (...) {
        // A handler that throws must not end the loop.
        log_debug("Loop thread: a handler failed: " + current_error_text());
      }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  }).detach();
}

void LoopThread::request_stop() {
  asio::post(state_->context, [state = state_, generation = state_->generation.load()] {
    if (state->generation.load() == generation) state->context.stop();
  });
}

bool LoopThread::wait_stopped(SteadyClock::duration limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->ended_cv.wait_for(lock, limit, [&] { return state_->ended; });
}

}  // namespace korvane
