/*
 * Defines a GStreamer RTP header extension that writes the same three-byte playout-delay value
 * into every outgoing packet and accepts whatever arrives without looking at it. The GType is
 * registered once, on the first call to playout_delay_type; its class_init installs the four
 * handlers and the extension's URI. make_playout_delay_extension builds an instance of that type,
 * takes ownership of it and gives it the negotiated id.
 */
#include "webrtc/playout_delay.hpp"

#include <gst/rtp/gstrtphdrext.h>

namespace korvane::webrtc {

namespace {

// The instance adds no fields; the parent struct stays first so GObject casts between the two
// pointer types work.
struct PlayoutDelay {
  GstRTPHeaderExtension parent;
};

struct PlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

// Three bytes: a 12-bit minimum and a 12-bit maximum delay, in 10 ms units.
constexpr gsize kSize = 3;
constexpr unsigned kMinDelay = 0;   // show each frame as soon as it is decoded
constexpr unsigned kMaxDelay = 10;  // 100 ms: room for the browser to absorb a jittery network

// Three bytes fit both the one-byte and the two-byte header forms, so either one is offered.
GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return kSize; }

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  // Returns -1 when the space offered is under three bytes. Otherwise it packs the minimum into
  // the top 12 bits and the maximum into the low 12. With 0 and 10 the bytes are 0x00, 0x00, 0x0A.
  if (size < kSize) return -1;
  data[0] = static_cast<guint8>(kMinDelay >> 4);
  data[1] = static_cast<guint8>(((kMinDelay & 0xF) << 4) | (kMaxDelay >> 8));
  data[2] = static_cast<guint8>(kMaxDelay & 0xFF);
  return kSize;
}

// Incoming values are accepted and ignored.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) { return TRUE; }

GType playout_delay_type() {
  // A function-local static is initialised once, and thread-safely, so the type is registered only
  // once however many extensions are made.
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(PlayoutDelayClass);
    info.class_init = [](gpointer klass, gpointer) {
      auto* ext = static_cast<GstRTPHeaderExtensionClass*>(klass);
      ext->get_supported_flags = supported_flags;
      ext->get_max_size = max_size;
      ext->write = write;
      ext->read = read;
      gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay (low)",
                                            GST_RTP_HDREXT_ELEMENT_CLASS,
                                            "Asks the receiver to show frames without a playout delay", "korvane");
      gst_rtp_header_extension_class_set_uri(ext, kPlayoutDelayUri);
    };
    info.instance_size = sizeof(PlayoutDelay);
    return g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "KorvanePlayoutDelay", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GstElement* make_playout_delay_extension(guint id) {
  auto* ext = static_cast<GstRTPHeaderExtension*>(g_object_new(playout_delay_type(), nullptr));
  // Sinks the floating reference from g_object_new, leaving the caller the one reference it owns.
  gst_object_ref_sink(ext);
  gst_rtp_header_extension_set_id(ext, id);
  return GST_ELEMENT(ext);
}

}  // namespace korvane::webrtc
