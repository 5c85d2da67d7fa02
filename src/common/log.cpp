#include "common/log.hpp"

#include <atomic>
#include <exception>

namespace korvane {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void log(LogLevel level, const std::string& message) {
  LogSink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return;
  try {
    sink(level, message);
  } catch (...) {
    // The sink is the log itself: there is nowhere left to report this.
  }
}

std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace korvane
