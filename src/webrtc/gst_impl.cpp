// The GStreamer plug-in: the peer connection on webrtcbin and its entry.
#include "common/loop_thread.hpp"
#include "webrtc/peer_connection.hpp"

// Must be defined before the GStreamer WebRTC headers are included, since they mark their API as
// unstable.
#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/plugin.hpp"
#include "webrtc/gst_impl.hpp"
#include "webrtc/gst_plugin.hpp"
#include "webrtc/gst_runtime.hpp"
#include "webrtc/media_pump.hpp"

namespace korvane::webrtc {

namespace {

// The most any one promise reply (create-offer, set-local/remote-description) is waited for.
constexpr auto kPromiseLimit = std::chrono::seconds(10);

// Waits for a GstPromise on the executor, bounded.
class PromiseWait {
 public:
  // The change callback sets done_ from whichever GStreamer thread replies. It holds its own heap
  // copy of the shared_ptr, deleted by the promise's destroy notify, so the Event lives on if the
  // reply comes after this object is gone.
  explicit PromiseWait(Executor ex) : done_(Event::make(ex)) {
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer ud) { (*static_cast<std::shared_ptr<Event>*>(ud))->set(); },
        new std::shared_ptr<Event>(done_), [](gpointer ud) { delete static_cast<std::shared_ptr<Event>*>(ud); });
  }
  // The reply structure belongs to the promise, so a pointer from reply() must not be used after
  // this PromiseWait is destroyed.
  ~PromiseWait() { gst_promise_unref(promise_); }
  GstPromise* get() { return promise_; }

  // The reply (owned by the promise), or an error.
  asio::awaitable<const GstStructure*> reply(const char* what) {
    // On a time-out the promise is interrupted before the error is thrown.
    if (!co_await done_->wait(kPromiseLimit)) {
      gst_promise_interrupt(promise_);
      throw std::runtime_error(std::string(what) + ": no reply from the WebRTC stack");
    }
    // done_ has been set, so this returns at once with the final result; anything but a reply,
    // such as an interrupt or an expiry, is an error.
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      throw std::runtime_error(std::string(what) + ": the WebRTC stack gave no reply");
    }
    const GstStructure* r = gst_promise_get_reply(promise_);
    // webrtcbin reports a failure as an "error" field in the reply; its message becomes the
    // exception text.
    if (r && gst_structure_has_field(r, "error")) {
      GError* err = nullptr;
      gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
      std::string msg = std::string(what) + ": " + (err && err->message ? err->message : "refused");
      if (err) g_error_free(err);
      throw std::runtime_error(msg);
    }
    co_return r;
  }

 private:
  std::shared_ptr<Event> done_;
  GstPromise* promise_;
};

}  // namespace

namespace {

// A bus sync handler runs on whichever thread posts the message, so it does only cheap work and
// posts the logging to the executor.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
  // Sent from a streaming thread as it starts: the encoders are background
  // work and must not take the processor from the capture loop when a new
  // image wakes them (the threads the encoder starts inherit this).
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(msg, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_ENTER) make_background_thread();
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(msg, &err, &dbg);
    } else {
      gst_message_parse_warning(msg, &err, &dbg);
    }
    std::string text =
        std::string("WebRTC media: ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) + ": " + (err ? err->message : "error");
    if (err) g_error_free(err);
    g_free(dbg);
    // Only the text travels to the executor; the message itself is freed below, before the log
    // runs.
    asio::post(context_of(data).ex, [text] { log_debug(text); });
  }
  // Nobody reads the bus: every message ends here. A dropped message is the
  // handler's to free; each one holds its source (the pipeline, webrtcbin, a
  // streaming thread's task), which would otherwise outlive the connection.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

// Declared in the header as member functions; the callbacks live here.
struct PeerConnectionCallbacks {
  // Only the fact of a change is posted; the handler receives no state value.
  static void connection_state(GstElement*, GParamSpec*, gpointer data) {
    post_to(context_of(data), [](GstPeerConnection& pc) {
      if (pc.impl_->handlers.on_state_change) pc.impl_->handlers.on_state_change();
    });
  }
  static void gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    // Only completion matters: it releases the wait on gathered in create_offer_and_set_local.
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) context_of(data).gathered->set();
  }
  static void ssrc_active(GstElement*, guint, guint, gpointer data) {
    // A relaxed store is enough for a lone time stamp that orders no other data.
    context_of(data).last_rtcp_ns.store(now_ns(), std::memory_order_relaxed);
  }
  static void channel_open(GstWebRTCDataChannel*, gpointer data) {
    post_to(context_of(data), [](GstPeerConnection& pc) {
      if (pc.impl_->handlers.on_open) pc.impl_->handlers.on_open();
    });
  }
  static void channel_text(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    // The text belongs to the signal, so it is copied before posting; null becomes an empty
    // message.
    std::string message = text ? text : "";
    post_to(context_of(data), [message](GstPeerConnection& pc) {
      if (pc.impl_->handlers.on_message) pc.impl_->handlers.on_message(message);
    });
  }
  static void channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    // Binary messages reach the same on_message as text, their bytes copied into a string; null
    // bytes give "".
    std::string message(static_cast<const char*>(p), p ? size : 0);
    post_to(context_of(data), [message](GstPeerConnection& pc) {
      if (pc.impl_->handlers.on_message) pc.impl_->handlers.on_message(message);
    });
  }
};

GstPeerConnection::GstPeerConnection(Executor ex) : ex_(std::move(ex)), impl_(std::make_unique<Impl>()) {}

std::shared_ptr<PeerConnection> create_gst_peer_connection(Executor ex, const PeerConnectionConfig& config) {
  ensure_gst();
  std::shared_ptr<GstPeerConnection> pc(new GstPeerConnection(ex));
  GstPeerConnection::Impl& impl = *pc->impl_;
  impl.consent_failures = config.consent_failures;
  impl.consent_interval = config.consent_interval;
  impl.close_done = Event::make(ex);
  // Shared by every signal and bus callback: it carries the executor they post to and the
  // connection they post for.
  impl.ctx = std::make_shared<SignalContext>();
  impl.ctx->ex = ex;
  impl.ctx->pc = pc;
  impl.ctx->gathered = Event::make(ex);

  impl.pipeline = gst_pipeline_new(nullptr);
  if (!impl.pipeline) throw std::runtime_error("cannot create a GStreamer pipeline");
  // Sinks the floating reference, so impl holds the pipeline by a plain reference.
  gst_object_ref_sink(impl.pipeline);
  impl.webrtc = make_element("webrtcbin", "webrtc");
  gst_bin_add(GST_BIN(impl.pipeline), impl.webrtc);
  // max-bundle puts all media on one transport.
  gst_util_set_object_arg(G_OBJECT(impl.webrtc), "bundle-policy", "max-bundle");

  bool have_stun = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (auto stun = stun_uri(url)) {
        // Only the first STUN URL is set; later STUN URLs are skipped.
        if (!have_stun) g_object_set(impl.webrtc, "stun-server", stun->c_str(), nullptr);
        have_stun = true;
      } else if (auto turn = turn_uri(url, server.username, server.credential)) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(impl.webrtc, "add-turn-server", turn->c_str(), &ok);
        if (!ok) log_debug("WebRTC: a TURN server entry was not accepted");
      }
    }
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl.pipeline));
  // The handler gets its own ContextRef, deleted by the bus's destroy notify, so ctx stays alive
  // as long as the bus can call in.
  gst_bus_set_sync_handler(bus, on_bus_message, new ContextRef(impl.ctx),
                           [](gpointer d) { delete static_cast<ContextRef*>(d); });
  // Drops only the reference from gst_pipeline_get_bus; the bus stays with the pipeline.
  gst_object_unref(bus);

  connect_signal(impl.webrtc, "notify::connection-state", &PeerConnectionCallbacks::connection_state, impl.ctx);
  connect_signal(impl.webrtc, "notify::ice-gathering-state", &PeerConnectionCallbacks::gathering_state, impl.ctx);
  // The internal rtpbin is looked up by name; without it no SSRC activity times are recorded. The
  // lookup's reference is dropped after connecting.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin")) {
    connect_signal(rtpbin, "on-ssrc-active", &PeerConnectionCallbacks::ssrc_active, impl.ctx);
    gst_object_unref(rtpbin);
  }
  return pc;
}

GstPeerConnection::~GstPeerConnection() {
  if (!impl_) return;
  // exchange both tests and sets closing, so a close and this destructor never both shut the
  // pipeline down.
  if (impl_->closing.exchange(true)) {
    // A close ran: its job kept us alive until it was done.
    impl_.reset();
    give_back_free_memory();
    return;
  }
  // Never closed: take the pipeline down off this thread, which may hold
  // locks (or the GIL) that the media threads need.
  asio::post(blocking_pool(), [impl = std::shared_ptr<Impl>(std::move(impl_))]() mutable {
    impl->shut_down();
    impl.reset();
    give_back_free_memory();
  });
}

void GstPeerConnection::post(std::function<void()> fn) { asio::post(ex_, std::move(fn)); }

void GstPeerConnection::add_track(std::shared_ptr<VideoTrack> track) {
  Impl& impl = *impl_;
  // The media thread reads the branches without a lock once it runs.
  if (impl.started) throw std::logic_error("video tracks are added before the peer connection starts");
  impl.branches.push_back(
      add_video_branch(impl.pipeline, impl.webrtc, std::move(track), static_cast<int>(impl.branches.size())));
}

void GstPeerConnection::start() {
  Impl& impl = *impl_;
  // A second start does nothing; a failed one throws and leaves started false.
  if (impl.started) return;
  if (gst_element_set_state(impl.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw std::runtime_error("the WebRTC pipeline did not start");
  }
  impl.started = true;
  if (!impl.branches.empty()) {
    // The pump thread gets a raw pointer to impl and its own ctx reference; it is started only
    // when there is a track to feed.
    impl.pump_thread = std::thread([p = &impl, ctx = impl.ctx] { run_media_pump(p, ctx); });
  }
}

std::shared_ptr<DataChannel> GstPeerConnection::create_data_channel(const std::string& label, bool ordered) {
  Impl& impl = *impl_;
  // The channel can only be made once the pipeline has left NULL.
  if (!impl.started) throw std::logic_error("data channels are made after the peer connection starts");
  // Only "ordered" is set; every other option is left at webrtcbin's default.
  GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ordered ? TRUE : FALSE, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl.webrtc, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  // The reference from the signal passes to GstDataChannel, whose release unrefs it.
  if (!ch) throw std::runtime_error("the WebRTC stack did not create the data channel");
  connect_signal(ch, "on-open", &PeerConnectionCallbacks::channel_open, impl.ctx);
  connect_signal(ch, "on-message-string", &PeerConnectionCallbacks::channel_text, impl.ctx);
  connect_signal(ch, "on-message-data", &PeerConnectionCallbacks::channel_data, impl.ctx);
  // Only the latest channel is kept; close marks that one closed.
  impl.channel = std::make_shared<GstDataChannel>(ch, label);
  return impl.channel;
}

void GstPeerConnection::set_handlers(Handlers handlers) { impl_->handlers = std::move(handlers); }

// Offer, set-local, then the gathering wait, so that a local_sdp read afterwards carries the
// candidates found by then.
asio::awaitable<void> GstPeerConnection::create_offer_and_set_local(SteadyClock::duration gather_limit) {
  Impl& impl = *impl_;
  if (impl.closing) throw std::runtime_error("the peer connection is closed");
  GstWebRTCSessionDescription* offer = nullptr;
  {
    PromiseWait wait(ex_);
    g_signal_emit_by_name(impl.webrtc, "create-offer", nullptr, wait.get());
    const GstStructure* reply = co_await wait.reply("createOffer");
    if (!reply) throw std::runtime_error("createOffer: empty reply");
    // The boxed out-parameter is a copy, so offer is ours to free after set-local-description.
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer) throw std::runtime_error("createOffer: no offer in the reply");
  }
  {
    PromiseWait wait(ex_);
    g_signal_emit_by_name(impl.webrtc, "set-local-description", offer, wait.get());
    gst_webrtc_session_description_free(offer);
    co_await wait.reply("setLocalDescription");
  }
  // Gathering that outlasts gather_limit is not an error: the offer goes out with what was found.
  if (!co_await impl.ctx->gathered->wait(gather_limit)) {
    log_debug("WebRTC: ICE gathering did not complete in time; sending the candidates found so far");
  }
}

std::optional<std::string> GstPeerConnection::local_sdp() const {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(impl_->webrtc, "local-description", &desc, nullptr);
  if (!desc) return std::nullopt;
  // desc is a copy from g_object_get; both it and the text are freed here.
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string sdp = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return sdp;
}

asio::awaitable<void> GstPeerConnection::set_remote_description(const std::string& sdp, const std::string& type) {
  GstWebRTCSDPType t;
  if (type == "answer") {
    t = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (type == "offer") {
    t = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (type == "pranswer") {
    t = GST_WEBRTC_SDP_TYPE_PRANSWER;
  } else if (type == "rollback") {
    t = GST_WEBRTC_SDP_TYPE_ROLLBACK;
  } else {
    // The type is checked before closing and parsing, so an unknown type throws invalid_argument
    // even on a closed connection.
    throw std::invalid_argument("'" + type + "' is not a valid session description type");
  }
  if (impl_->closing) throw std::runtime_error("the peer connection is closed");
  GstSDPMessage* msg = nullptr;
  // A failed parse may still have allocated msg, so it is freed before throwing.
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    throw std::runtime_error("setRemoteDescription: the SDP cannot be parsed");
  }
  // desc takes ownership of msg, so freeing desc frees both.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(t, msg);
  PromiseWait wait(ex_);
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", desc, wait.get());
  gst_webrtc_session_description_free(desc);
  co_await wait.reply("setRemoteDescription");
}

void GstPeerConnection::add_ice_candidate(int mline_index, const std::string& candidate) {
  if (impl_->closing) throw std::runtime_error("the peer connection is closed");
  // No reply is awaited, so a bad candidate is not reported to the caller.
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", static_cast<guint>(mline_index), candidate.c_str());
}

PeerState GstPeerConnection::connection_state() const {
  // The flags this code sets take precedence over webrtcbin's own state.
  if (impl_->closed.load()) return PeerState::Closed;
  if (impl_->failed.load()) return PeerState::Failed;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(impl_->webrtc, "connection-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::New;
}

asio::awaitable<void> GstPeerConnection::close(SteadyClock::duration limit) {
  Impl& impl = *impl_;
  // Only the first close starts the shutdown; later calls just wait on close_done.
  if (!impl.closing.exchange(true)) {
    // closed and the channel mark take effect at once, so connection_state and the channel report
    // closed while shut_down is still running.
    impl.closed = true;
    if (impl.channel) impl.channel->mark_closed();
    // The job's shared_ptr keeps this object alive until shutdown ends; the destructor then finds
    // closing set and only drops impl_.
    asio::post(blocking_pool(), [self = std::static_pointer_cast<GstPeerConnection>(shared_from_this())] {
      self->impl_->shut_down();
      self->impl_->close_done->set();
    });
  }
  // Waits at most limit; after a time-out the shutdown goes on in the background and no error is
  // raised.
  co_await impl.close_done->wait(limit);
}

namespace {

// The table handed to the core library: just the creation function.
const GstPlugin kTable{&create_gst_peer_connection};

}  // namespace

}  // namespace korvane::webrtc

// The exported entry returns the address of a static table, which is valid while the plug-in
// library stays loaded.
KORVANE_PLUGIN_ENTRY const korvane::webrtc::GstPlugin* korvane_gst_plugin() { return &korvane::webrtc::kTable; }
