// The streamer's command queue: first in, first out, no size limit. Commands
// are put from the channel handler; waiters on an executor take them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/clock.hpp"

namespace korvane::webrtc {

class CommandQueue {
 public:
  // Never refuses, never waits. Any thread.
  void put(std::string command) { insert(std::move(command), false); }
  // Gives a command back to the head of the queue: one that a waiter took
  // for a caller that had already stopped waiting.
  void put_front(std::string command) { insert(std::move(command), true); }
  std::optional<std::string> try_take();
  std::size_t size() const;

  // Waits for the next command; nullopt when `timeout` (seconds) runs out
  // first (a command already waiting is taken even with a time-out of 0).
  // Without a time-out, waits for as long as it takes. Cancellation passes
  // through as operation_aborted and takes nothing.
  asio::awaitable<std::optional<std::string>> take(std::optional<double> timeout);

  // The same on the calling thread, without an executor: waits until `until`
  // for the next command (one already waiting is taken at once), asleep until
  // `spin_from` and polling from then on (a sleep can wake up late).
  std::optional<std::string> take_by(SteadyClock::time_point until, SteadyClock::time_point spin_from);

 private:
  void insert(std::string command, bool at_head);

  mutable std::mutex mutex_;
  std::deque<std::string> items_;
  std::vector<std::shared_ptr<Event>> waiters_;
  std::condition_variable arrived_;  // for take_by
};

}  // namespace korvane::webrtc
