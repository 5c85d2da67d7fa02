/*
 * Holds one process-wide log sink and hands each message to it, or drops the message when no sink
 * is set.
 */
#include "link/link_log.hpp"

#include <atomic>

namespace korvane::link {

namespace {
// An atomic function pointer, so installing the sink and logging may happen on different threads.
// Release and acquire pair the store with the loads.
std::atomic<LogSink> g_sink{nullptr};
}

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void log(LogLevel level, const std::string& message) {
  LogSink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return;
  // Exceptions from the sink are swallowed, which keeps log from ever throwing.
  try {
    sink(level, message);
  } catch (...) {
  }
}

}  // namespace korvane::link
