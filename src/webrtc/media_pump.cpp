#include "webrtc/media_pump.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/video/video-info.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/loop_thread.hpp"
#include "webrtc/gst_runtime.hpp"
#include "webrtc/i420.hpp"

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

// Converts an RGB image into an I420 buffer of its size, laid out as `info`.
void convert_image(const ImageRef& img, const GstVideoInfo& info, std::uint8_t* out) {
  const I420Planes planes{out + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0), GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                          out + GST_VIDEO_INFO_PLANE_OFFSET(&info, 1), GST_VIDEO_INFO_PLANE_STRIDE(&info, 1),
                          out + GST_VIDEO_INFO_PLANE_OFFSET(&info, 2), GST_VIDEO_INFO_PLANE_STRIDE(&info, 2)};
  rgb_to_i420(img.data, img.row_stride, img.width, img.height, planes);
}

// One pull of a branch: the track's newest image (a black one before the
// first) goes to the encoder under the pull's tick.
void pull(Branch& b, GstBuffer* black, GstClock* clock, GstClockTime base_time) {
  TrackFrame frame = b.track->latest();
  const ImageRef& img = frame.image;
  const int w = img ? img.width : VideoTrack::kBlackWidth;
  const int h = img ? img.height : VideoTrack::kBlackHeight;
  if (w != b.width || h != b.height) {
    b.picture = i420_info(w, h);
    if (b.picture) {
      set_picture_caps(b.appsrc, *b.picture);
    } else if (b.warn_too_large(w, h)) {
      log_warning("WebRTC: a " + std::to_string(w) + "x" + std::to_string(h) +
                  " image is too large to encode; the track keeps its last picture");
    }
    b.width = w;
    b.height = h;
  }
  b.phase.after_pull(SteadyClock::now(), img ? std::optional(frame.handed_over) : std::nullopt, frame.sequence);
  if (!b.picture || !b.phase.sends()) return;
  const GstVideoInfo& info = *b.picture;

  GstBuffer* buf = nullptr;
  if (!img) {
    buf = gst_buffer_copy(black);
  } else {
    const bool same = b.cached && b.cached_data == img.data && !b.cached_owner.owner_before(img.owner) &&
                      !img.owner.owner_before(b.cached_owner) && !b.cached_owner.expired();
    if (same) {
      // The same pixels under a new time stamp: a new buffer sharing the memory.
      buf = gst_buffer_copy(b.cached);
    } else {
      buf = acquire_buffer(b, GST_VIDEO_INFO_SIZE(&info));
      GstMapInfo map;
      if (gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
        convert_image(img, info, map.data);
        gst_buffer_unmap(buf, &map);
      }
      if (b.cached) gst_buffer_unref(b.cached);
      b.cached = gst_buffer_ref(buf);
      b.cached_data = img.data;
      b.cached_owner = img.owner;
    }
  }
  const GstClockTime clock_now = gst_clock_get_time(clock);
  // Stamped with the running time of the pull: the browser then sees each
  // frame come when its time stamp says, and holds none of them back. (Stamped
  // by slot, exactly one period apart, a camera a little off the track's rate
  // made the frames come up to most of a period early or late against their
  // stamps, and the browser held every frame for the latest.) The encoder
  // gives each frame its duration (vp8_encoder.hpp).
  GST_BUFFER_PTS(buf) = b.stamps.stamp(clock_now > base_time ? clock_now - base_time : 0);
  GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
  gst_app_src_push_buffer(GST_APP_SRC(b.appsrc), buf);
}

// The black picture sent before a track's first image.
GstBuffer* black_picture() {
  const GstVideoInfo info = *i420_info(VideoTrack::kBlackWidth, VideoTrack::kBlackHeight);
  GstBuffer* black = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstMapInfo map;
  if (gst_buffer_map(black, &map, GST_MAP_WRITE)) {
    std::memset(map.data, 128, map.size);
    std::memset(map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0), 16,
                static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)) * VideoTrack::kBlackHeight);
    gst_buffer_unmap(black, &map);
  }
  return black;
}

}  // namespace

// The encoder's picture layout for a w x h image: I420 in GStreamer's
// default strides, BT.601 studio range (what the browser assumes of VP8);
// none for a size VP8 cannot carry (the encoder would refuse it and stop the
// track for good) or that does not fit in memory sizes.
std::optional<GstVideoInfo> i420_info(int w, int h) {
  if (w < 1 || h < 1 || w > kMaxVp8Side || h > kMaxVp8Side) return std::nullopt;
  GstVideoInfo info;
  if (!gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(w), static_cast<guint>(h))) {
    return std::nullopt;
  }
  gst_video_colorimetry_from_string(&info.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
  GST_VIDEO_INFO_FPS_N(&info) = VideoTrack::kFrameRate;
  GST_VIDEO_INFO_FPS_D(&info) = 1;
  return info;
}

void set_picture_caps(GstElement* appsrc, const GstVideoInfo& info) {
  GstCaps* caps = gst_video_info_to_caps(&info);
  gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
  gst_caps_unref(caps);
}

// The media thread: pulls each track's newest image at the track rate, its
// pulls phase-locked to the track's hand-overs, and watches the browser's
// RTCP. Background work: its timer must not take the processor from the
// capture loop.
void run_media_pump(GstPeerConnection::Impl* impl, const ContextRef& ctx) {
  make_background_thread();
  using namespace std::chrono;
  GstBuffer* black = black_picture();
  GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(impl->pipeline));
  if (!clock) clock = gst_system_clock_obtain();
  std::int64_t connected_since = 0;
  bool reported_failure = false;
  const auto start = SteadyClock::now();
  for (auto& b : impl->branches) b.phase.start(start);
  for (;;) {
    auto wake = SteadyClock::now() + VideoTrack::frame_period();
    if (!impl->branches.empty()) {
      wake = impl->branches.front().phase.due();
      for (auto& b : impl->branches) wake = std::min(wake, b.phase.due());
    }
    {
      std::unique_lock<std::mutex> lock(impl->pump_mutex);
      if (impl->pump_cv.wait_until(lock, wake, [&] { return impl->pump_stop; })) break;
    }
    const GstClockTime base_time = gst_element_get_base_time(impl->pipeline);
    for (auto& b : impl->branches) {
      if (b.phase.due() <= SteadyClock::now()) pull(b, black, clock, base_time);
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
  gst_object_unref(clock);
}

}  // namespace korvane::webrtc
