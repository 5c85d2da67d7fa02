// Inside the GStreamer plug-in: the peer connection and data channel on
// webrtcbin, and what their GStreamer callbacks, the media pump and their own
// code share. Not for use outside the plug-in.
#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/video/video-info.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "webrtc/frame_times.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/tick_phase.hpp"

namespace korvane::webrtc {

class GstPeerConnection;
struct PeerConnectionCallbacks;

class GstDataChannel final : public DataChannel {
 public:
  GstDataChannel(void* channel, std::string label) : DataChannel(std::move(label)), channel_(channel) {}
  ~GstDataChannel() override;
  ChannelState ready_state() const override;
  void send(const std::string& text) override;
  // The peer connection closed: the channel reads "closed" from now on.
  void mark_closed() { closed_ = true; }
  // The pipeline is down: lets go of the stack's channel, which holds the
  // connection's transports (and through them its ICE agent and sockets).
  void release();

 private:
  mutable std::mutex mutex_;  // guards channel_ against release()
  void* channel_;             // GstWebRTCDataChannel*, one reference; null once released
  std::atomic<bool> closed_{false};
};

// What the GStreamer callbacks may reach, from any thread: nothing here needs
// the peer connection to be alive.
struct SignalContext {
  Executor ex;
  std::weak_ptr<GstPeerConnection> pc;
  std::shared_ptr<Event> gathered;
  std::atomic<std::int64_t> last_rtcp_ns{0};
};
using ContextRef = std::shared_ptr<SignalContext>;

struct Branch {
  std::shared_ptr<VideoTrack> track;
  GstElement* appsrc = nullptr;  // owned by the pipeline
  int width = 0;
  int height = 0;
  std::optional<GstVideoInfo> picture;  // the encoder's layout for width x height; none where too large
  GstBufferPool* pool = nullptr;        // recycles frame buffers of the current size
  gsize pool_size = 0;
  GstBuffer* cached = nullptr;  // the last image's buffer, re-sent while the image stays
  const std::uint8_t* cached_data = nullptr;
  std::weak_ptr<const void> cached_owner;
  // The pulls: when the next is due, and their time stamps.
  TickPhase phase{VideoTrack::frame_period()};
  FrameStamps stamps;
  // The image sizes too large to send that were warned of (a few: a camera
  // that keeps changing sizes is not warned of each for good).
  std::vector<std::pair<int, int>> too_large;

  // Whether a w x h image too large to send is still to be warned of: once
  // per size for the life of the track.
  bool warn_too_large(int w, int h) {
    constexpr std::size_t kMaxWarned = 16;
    const std::pair<int, int> size{w, h};
    if (too_large.size() >= kMaxWarned || std::find(too_large.begin(), too_large.end(), size) != too_large.end()) {
      return false;
    }
    too_large.push_back(size);
    return true;
  }
};

class GstPeerConnection final : public PeerConnection {
 public:
  struct Impl;

  explicit GstPeerConnection(Executor ex);
  ~GstPeerConnection() override;

  void add_track(std::shared_ptr<VideoTrack> track) override;
  void start() override;
  std::shared_ptr<DataChannel> create_data_channel(const std::string& label, bool ordered) override;
  void set_handlers(Handlers handlers) override;
  asio::awaitable<void> create_offer_and_set_local(SteadyClock::duration gather_limit) override;
  std::optional<std::string> local_sdp() const override;
  asio::awaitable<void> set_remote_description(const std::string& sdp, const std::string& type) override;
  void add_ice_candidate(int mline_index, const std::string& candidate) override;
  PeerState connection_state() const override;
  asio::awaitable<void> close(SteadyClock::duration limit) override;

 private:
  friend struct PeerConnectionCallbacks;
  friend void run_media_pump(Impl* impl, const ContextRef& ctx);
  friend std::shared_ptr<PeerConnection> create_gst_peer_connection(Executor ex, const PeerConnectionConfig& config);
  void post(std::function<void()> fn);

  Executor ex_;
  std::unique_ptr<Impl> impl_;
};

struct GstPeerConnection::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<Branch> branches;
  std::shared_ptr<GstDataChannel> channel;
  Handlers handlers;  // used on the executor only
  ContextRef ctx;
  bool started = false;
  int consent_failures = 0;  // the configuration's consent check, for the media pump
  double consent_interval = 2.0;

  std::thread pump_thread;
  std::mutex pump_mutex;
  std::condition_variable pump_cv;
  bool pump_stop = false;

  std::atomic<bool> closing{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> failed{false};
  std::shared_ptr<Event> close_done;

  // Stops the media thread and takes the pipeline down. Blocking; runs on the
  // blocking pool, never on a GStreamer thread.
  void shut_down() {
    {
      std::lock_guard<std::mutex> lock(pump_mutex);
      pump_stop = true;
    }
    pump_cv.notify_all();
    if (pump_thread.joinable()) pump_thread.join();
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    if (channel) channel->release();
  }

  ~Impl() {
    for (auto& b : branches) {
      if (b.cached) gst_buffer_unref(b.cached);
      if (b.pool) {
        gst_buffer_pool_set_active(b.pool, FALSE);
        gst_object_unref(b.pool);
      }
    }
    channel.reset();
    if (pipeline) gst_object_unref(pipeline);
  }
};

template <class Fn>
void connect_signal(gpointer instance, const char* signal, Fn callback, const ContextRef& ctx) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new ContextRef(ctx),
      [](gpointer data, GClosure*) { delete static_cast<ContextRef*>(data); }, GConnectFlags(0));
}

inline SignalContext& context_of(gpointer data) { return **static_cast<ContextRef*>(data); }

// Runs fn(pc) on the executor if the peer connection still exists there.
inline void post_to(SignalContext& ctx, std::function<void(GstPeerConnection&)> fn) {
  asio::post(ctx.ex, [weak = ctx.pc, fn = std::move(fn)] {
    if (auto pc = weak.lock()) {
      try {
        fn(*pc);
      } catch (const std::exception& e) {
        log_error(std::string("WebRTC event handler failed: ") + e.what());
      } catch (...) {
        log_error("WebRTC event handler failed");
      }
    }
  });
}

}  // namespace korvane::webrtc
