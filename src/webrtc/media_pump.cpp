#include "webrtc/media_pump.hpp"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/clock.hpp"
#include "common/loop_thread.hpp"
#include "webrtc/gst_runtime.hpp"

namespace korvane::webrtc {

namespace {

// A frame buffer of `size` bytes, recycled through the branch's pool: fresh
// allocations of this size would cost page faults on every frame.
GstBuffer* acquire_buffer(Branch& b, gsize size) {
  if (!b.pool || b.pool_size != size) {
    if (b.pool) {
      gst_buffer_pool_set_active(b.pool, FALSE);
      gst_object_unref(b.pool);
    }
    b.pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(b.pool);
    gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(size), 2, 0);
    gst_buffer_pool_set_config(b.pool, config);
    gst_buffer_pool_set_active(b.pool, TRUE);
    b.pool_size = size;
  }
  GstBuffer* buf = nullptr;
  if (gst_buffer_pool_acquire_buffer(b.pool, &buf, nullptr) != GST_FLOW_OK || !buf) {
    buf = gst_buffer_new_allocate(nullptr, size, nullptr);
  }
  return buf;
}

}  // namespace

// The media thread: at the track rate, sends each track's newest image (a
// black one before the first), and watches the browser's RTCP. Background
// work: its timer must not take the processor from the capture loop.
void run_media_pump(GstPeerConnection::Impl* impl, const ContextRef& ctx) {
  make_background_thread();
  using namespace std::chrono;
  const auto period = duration_cast<SteadyClock::duration>(duration<double>(1.0 / VideoTrack::kFrameRate));
  GstBuffer* black = nullptr;
  {
    const gsize size = static_cast<gsize>(VideoTrack::kBlackWidth) * 3 * VideoTrack::kBlackHeight;
    black = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_memset(black, 0, 0, size);
  }
  std::int64_t connected_since = 0;
  bool reported_failure = false;
  auto next = SteadyClock::now();
  for (;;) {
    next += period;
    {
      std::unique_lock<std::mutex> lock(impl->pump_mutex);
      if (impl->pump_cv.wait_until(lock, next, [&] { return impl->pump_stop; })) break;
    }
    const auto now = SteadyClock::now();
    if (now - next > 5 * period) next = now;  // fell behind: don't burst

    for (auto& b : impl->branches) {
      TrackFrame frame = b.track->latest();
      const ImageRef& img = frame.image;
      const int w = img ? img.width : VideoTrack::kBlackWidth;
      const int h = img ? img.height : VideoTrack::kBlackHeight;
      if (w != b.width || h != b.height) {
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, w,
                                            "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION,
                                            VideoTrack::kFrameRate, 1, nullptr);
        gst_app_src_set_caps(GST_APP_SRC(b.appsrc), caps);
        gst_caps_unref(caps);
        b.width = w;
        b.height = h;
      }
      GstBuffer* buf = nullptr;
      if (!img) {
        buf = gst_buffer_ref(black);
      } else {
        const bool same = b.cached && b.cached_data == img.data && !b.cached_owner.owner_before(img.owner) &&
                          !img.owner.owner_before(b.cached_owner) && !b.cached_owner.expired();
        if (same) {
          buf = gst_buffer_ref(b.cached);
        } else {
          // GStreamer's RGB rows are 4-byte aligned.
          const std::size_t row = static_cast<std::size_t>(w) * 3;
          const std::size_t stride = (row + 3) & ~static_cast<std::size_t>(3);
          buf = acquire_buffer(b, stride * static_cast<std::size_t>(h));
          GstMapInfo map;
          if (gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
            for (int y = 0; y < h; ++y) {
              std::uint8_t* dst = map.data + stride * static_cast<std::size_t>(y);
              std::memcpy(dst, img.row(y), row);
              if (stride > row) std::memset(dst + row, 0, stride - row);
            }
            gst_buffer_unmap(buf, &map);
          }
          if (b.cached) gst_buffer_unref(b.cached);
          b.cached = gst_buffer_ref(buf);
          b.cached_data = img.data;
          b.cached_owner = img.owner;
        }
      }
      gst_app_src_push_buffer(GST_APP_SRC(b.appsrc), buf);
    }

    // Consent: a connected browser sends RTCP about every second.
    const int failures = impl->consent_failures;
    if (failures > 0 && !reported_failure) {
      GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
      g_object_get(impl->webrtc, "connection-state", &s, nullptr);
      if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        const std::int64_t t = now_ns();
        if (connected_since == 0) connected_since = t;
        const std::int64_t last = std::max(connected_since, ctx->last_rtcp_ns.load(std::memory_order_relaxed));
        const double silent = static_cast<double>(t - last) / 1e9;
        if (silent > failures * impl->consent_interval) {
          reported_failure = true;
          impl->failed = true;
          post_to(*ctx, [](GstPeerConnection& pc) {
            if (pc.impl_->handlers.on_state_change) pc.impl_->handlers.on_state_change();
          });
        }
      } else {
        connected_since = 0;
      }
    }
  }
  gst_buffer_unref(black);
}

}  // namespace korvane::webrtc
