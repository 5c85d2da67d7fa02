// How a camera's track becomes RTP: the elements of its send branch and
// their settings (the media pump feeds the branch, media_pump.cpp).
#include <gst/app/gstappsrc.h>

#include <stdexcept>
#include <string>

#include "webrtc/gst_runtime.hpp"
#include "webrtc/media_pump.hpp"
#include "webrtc/playout_delay.hpp"
#include "webrtc/vp8_encoder.hpp"

namespace korvane::webrtc {

namespace {

constexpr int kPayloadType = 96;
constexpr guint kPlayoutDelayId = 1;  // the header extension's id, the same on every track

}  // namespace

Branch add_video_branch(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<VideoTrack> track, int index) {
  GstElement* src = make_element("appsrc");
  GstElement* queue = make_element("queue");
  GstElement* enc = make_vp8_encoder();
  GstElement* pay = make_element("rtpvp8pay");
  // The media thread hands over I420 pictures, each stamped with the time of
  // its pull (media_pump.cpp).
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
  g_object_set(src, "max-buffers", static_cast<guint64>(2), nullptr);
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  // A payload type of its own per track: the browser can then tell the bundled
  // streams apart by payload type alone.
  const int payload_type = kPayloadType + index % 32;
  g_object_set(pay, "mtu", 1200u, "pt", static_cast<guint>(payload_type), nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
  // Frames are shown as soon as they are decoded: the operator steers by them.
  {
    GstElement* ext = make_playout_delay_extension(kPlayoutDelayId);
    g_signal_emit_by_name(pay, "add-extension", ext);
    gst_object_unref(ext);
  }

  const std::optional<GstVideoInfo> black = i420_info(VideoTrack::kBlackWidth, VideoTrack::kBlackHeight);
  set_picture_caps(src, *black);

  gst_bin_add_many(GST_BIN(pipeline), src, queue, enc, pay, nullptr);
  if (!gst_element_link_many(src, queue, enc, pay, nullptr)) {
    throw std::runtime_error("cannot link the video elements");
  }
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  GstPad* out = gst_element_get_static_pad(pay, "src");
  const bool linked = sink && out && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
  if (out) gst_object_unref(out);
  if (!linked) {
    if (sink) gst_object_unref(sink);
    throw std::runtime_error("cannot link a video track to the peer connection");
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  gst_object_unref(sink);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    GstCaps* prefs = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                         G_TYPE_STRING, "VP8", "payload", G_TYPE_INT, payload_type, "clock-rate",
                                         G_TYPE_INT, VideoTrack::kClockRate, nullptr);
    gst_caps_set_simple(prefs, ("extmap-" + std::to_string(kPlayoutDelayId)).c_str(), G_TYPE_STRING, kPlayoutDelayUri,
                        nullptr);
    g_object_set(trans, "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    gst_object_unref(trans);
  }
  Branch b;
  b.track = std::move(track);
  b.appsrc = src;
  b.width = VideoTrack::kBlackWidth;
  b.height = VideoTrack::kBlackHeight;
  b.picture = black;
  return b;
}

}  // namespace korvane::webrtc
