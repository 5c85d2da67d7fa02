#include "webrtc/vp8_encoder.hpp"

#include <chrono>
#include <cstdint>

#include "webrtc/frame_times.hpp"
#include "webrtc/gst_runtime.hpp"
#include "webrtc/video_track.hpp"

namespace korvane::webrtc {

namespace {

// On the encoder's input, where the frames that reach it are the frames it
// reads: a frame the queue before it let go counts for nothing.
GstPadProbeReturn set_even_duration(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
  buf = gst_buffer_make_writable(buf);
  GST_BUFFER_DURATION(buf) = static_cast<EncoderClock*>(data)->duration(GST_BUFFER_PTS(buf));
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  return GST_PAD_PROBE_OK;
}

}  // namespace

GstElement* make_vp8_encoder() {
  GstElement* enc = make_element("vp8enc");
  // Realtime, no look-ahead; a keyframe at the start and whenever the browser
  // asks for one (its PLI or FIR reaches the encoder as a force-key-unit
  // event), never on a timer: periodic keyframes make the browser's jitter
  // buffer hold every frame longer.
  g_object_set(enc, "deadline", static_cast<gint64>(1), "cpu-used", 16, "lag-in-frames", 0, "target-bitrate",
               kTargetBitrate, nullptr);
  gst_util_set_object_arg(G_OBJECT(enc), "keyframe-mode", "disabled");
  gst_util_set_object_arg(G_OBJECT(enc), "end-usage", "cbr");
  // A short rate-control buffer (0.5 s, not 6 s): frame sizes stay even, so
  // the browser's jitter estimate and its hold on each frame stay small.
  g_object_set(enc, "buffer-size", 500, "buffer-initial-size", 300, "buffer-optimal-size", 400, nullptr);

  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(VideoTrack::frame_period()).count();
  GstPad* sink = gst_element_get_static_pad(enc, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, set_even_duration,
                    new EncoderClock(static_cast<std::uint64_t>(period), kEncoderEndLead),
                    [](gpointer data) { delete static_cast<EncoderClock*>(data); });
  gst_object_unref(sink);
  return enc;
}

}  // namespace korvane::webrtc
