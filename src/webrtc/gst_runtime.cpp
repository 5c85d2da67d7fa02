#include "webrtc/gst_runtime.hpp"

#include <asio.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"

namespace korvane::webrtc {

// libnice reports routine trouble (an ICE server name that does not resolve,
// an unreachable relay) as GLib warnings on stderr. They go to our debug log
// instead, from a pool thread: the reporting thread may hold ICE locks.
namespace {

void route_ice_warnings() {
  g_log_set_handler(
      "libnice", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        std::string text = "WebRTC ICE: " + text::escape_for_log(message ? message : "");
        asio::post(blocking_pool(), [text] { log_debug(text); });
      },
      nullptr);
}

}  // namespace

void ensure_gst() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // Pipelines come one after another (a session each), each with threads
    // and arenas of its own (common/memory.hpp).
    keep_freed_memory_returnable();
    route_ice_warnings();
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = err ? err->message : "unknown error";
      if (err) g_error_free(err);
    }
  });
  if (!failure.empty()) throw std::runtime_error("GStreamer could not be initialised: " + failure);
}

GstElement* make_element(const char* factory, const char* name) {
  GstElement* e = gst_element_factory_make(factory, name);
  if (!e) throw std::runtime_error(std::string("GStreamer element '") + factory + "' is not available");
  return e;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

}  // namespace korvane::webrtc
