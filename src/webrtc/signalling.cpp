// The streamer's signalling through the hosted service over HTTP polling:
// the offer, the local candidates, the answer poll and the candidate poll.
#include "webrtc/webrtc_streamer.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "webrtc/host_info.hpp"
#include "webrtc/signalling_text.hpp"

namespace korvane::webrtc {

namespace {

// Posting the offer gets five seconds in all, and each poll or candidate post gets one. The pauses
// set the polling rate.
constexpr double kOfferLimit = 5.0;
constexpr double kPollLimit = 1.0;
constexpr auto kAnswerPause = std::chrono::seconds(1);
constexpr auto kCandidatePause = std::chrono::milliseconds(500);
constexpr auto kGatherLimit = std::chrono::seconds(10);

// The same limit, in seconds, bounds both the connect and the whole request.
http::Request make_request(std::string method, std::string url, double limit) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = limit;
  r.read_timeout = 0;
  r.total_timeout = limit;
  return r;
}

// True when `error` is the cancellation of the calling coroutine.
asio::awaitable<bool> is_own_cancellation(std::exception_ptr error) {
  // Only an asio operation_aborted can count. Any other error is never the coroutine's own
  // cancellation.
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) co_return false;
  } catch (...) {
    co_return false;
  }
  // An abort that has some other cause is not mistaken for cancellation, because the coroutine's
  // own cancellation state must also show it was cancelled.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// A missing or closed session throws before any work starts. The blocking HTTP call runs on the
// pool, and the job's abandoned flag is handed to perform as a callback.
asio::awaitable<http::Response> Streamer::request(std::shared_ptr<HttpSession> session, const http::Request& req) {
  if (!session || session->closed.load()) throw std::runtime_error("Session is closed");
  auto job = [req](const std::atomic<bool>& abandoned) {
    return http::perform(req, [&abandoned] { return abandoned.load(); });
  };
  http::Response response = co_await run_on_pool(std::move(job));
  co_return response;
}

asio::awaitable<void> Streamer::connect(std::vector<std::string> camera_names) {
  auto ex = co_await asio::this_coro::executor;
  // The session is stored before the peer connection is built, so http_session() finds it in every
  // later step.
  auto session = std::make_shared<HttpSession>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
  }
  co_await create_peer_connection(camera_names);
  auto pc = peer_connection();
  if (!pc) throw AssertionError();
  // Waits up to ten seconds for gathering so that the offer's SDP already lists the local
  // candidates.
  co_await pc->create_offer_and_set_local(kGatherLimit);
  const std::optional<std::string> local = pc->local_sdp();
  if (!local) throw AssertionError();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Saved for mline_for_mid, which maps a remote candidate's mid to its m-line.
    local_sdp_ = *local;
  }
  // Reading the host's name and address runs on the pool.
  auto host_job = [](const std::atomic<bool>&) { return local_host_info(); };
  const std::pair<std::string, std::string> host = co_await run_on_pool(std::move(host_job));

  http::Response reply;
  try {
    const http::Request offer = http::post_json(signaling_url_ + "/webrtc/offer",
                                                offer_body(*local, user_id_, host.first, host.second, camera_names),
                                                kOfferLimit);
    reply = co_await request(session, offer);
  } catch (const http::Error& e) {
    // Timeouts become TimeoutError, and every other transport error becomes runtime_error.
    if (e.timed_out) throw TimeoutError("Failed to send offer: timed out");
    throw std::runtime_error(std::string("Failed to send offer: ") + e.what());
  }
  // The service takes an offer with 200 only: any other status refuses it.
  if (reply.status != 200) throw std::runtime_error("Failed to send offer: " + std::to_string(reply.status));

  co_await send_candidates_from_sdp(*local);
  // Set before the candidate poller starts, because both poll loops end as soon as it is false.
  running_ = true;
  {
    // Candidate polling runs as its own task alongside the answer poll, so remote candidates are
    // added while the answer is still pending.
    auto task = Task::spawn(ex, poll_ice_candidates());
    std::lock_guard<std::mutex> lock(mutex_);
    ice_task_ = task;
  }

  std::exception_ptr failure;
  try {
    std::optional<Json> answer = co_await poll_answer();
    if (!answer) throw std::runtime_error("Polling stopped before receiving an answer");
    const Json& sdp = (*answer)["sdp"];
    const Json type = answer_type(*answer);
    if (!sdp.is_string()) throw std::invalid_argument("the answer's \"sdp\" is not text");
    if (!type.is_string()) throw std::invalid_argument("the answer's type is not text");
    auto current = peer_connection();
    if (!current) throw std::runtime_error("the peer connection was closed");
    const std::string sdp_text = sdp.get<std::string>();
    const std::string type_text = type.get<std::string>();
    co_await current->set_remote_description(sdp_text, type_text);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // If this coroutine itself was cancelled, the error is rethrown without teardown. Any other
  // failure stops the polling, cancels the candidate task and closes before the original error is
  // rethrown.
  if (co_await is_own_cancellation(failure)) std::rethrow_exception(failure);
  running_ = false;
  if (auto task = ice_poll_task()) task->cancel();
  co_await close();
  std::rethrow_exception(failure);
}

asio::awaitable<void> Streamer::send_candidates_from_sdp(std::string sdp) {
  auto session = http_session();
  if (!session) throw AssertionError();
  // Each candidate is posted on its own. A failed post is logged and the rest are still sent, and
  // between posts check_cancelled lets a cancellation end the loop.
  for (const auto& c : candidates_from_sdp(sdp)) {
    try {
      const http::Request post =
          http::post_json(signaling_url_ + "/webrtc/ice", candidate_body(user_id_, c), kPollLimit);
      co_await request(session, post);
    } catch (...) {
      log_debug("WebRTC: sending a local candidate failed: " + current_error_text());
    }
    co_await check_cancelled();
  }
}

asio::awaitable<std::optional<Json>> Streamer::poll_answer() {
  auto session = http_session();
  if (!session) throw AssertionError();
  // Polls every second while running. A non-200 status, a reply without sdp, or a failed request
  // (including a reply that is not a JSON object) only leads to the next poll. Returns none once
  // running_ is cleared.
  while (running_.load()) {
    try {
      const http::Request poll = make_request("GET", answer_poll_url(signaling_url_, user_id_), kPollLimit);
      http::Response r = co_await request(session, poll);
      if (r.status == 200) {
        if (auto answer = read_answer_reply(r.body)) co_return answer;
      }
    } catch (...) {
      log_debug("WebRTC: polling for the answer failed: " + current_error_text());
    }
    co_await check_cancelled();
    co_await sleep_for(kAnswerPause);
  }
  co_return std::nullopt;
}

std::optional<int> Streamer::mline_for_mid(const std::string& mid) const {
  std::string sdp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sdp = local_sdp_;
  }
  // Counts m= lines and returns the count at the first matching a=mid. For m=video, a=mid:0,
  // m=application, a=mid:1, the mid "1" gives 1. An a=mid line before any m= line never matches.
  int index = -1;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = strip(sdp.substr(start, end - start));
    if (line.rfind("m=", 0) == 0) ++index;
    if (line.rfind("a=mid:", 0) == 0 && line.substr(6) == mid && index >= 0) return index;
    start = end + 1;
  }
  return std::nullopt;
}

asio::awaitable<void> Streamer::poll_ice_candidates() {
  auto session = http_session();
  if (!session) throw AssertionError();
  // Starts at 0 and moves to each successful batch's nextSince, so each poll asks only for newer
  // candidates. After a failed poll the same cursor is asked for again.
  Json cursor = 0;
  while (running_.load() && peer_connection()) {
    try {
      const http::Request poll = make_request("GET", candidate_poll_url(signaling_url_, user_id_, cursor), kPollLimit);
      http::Response r = co_await request(session, poll);
      if (r.status == 200) {
        const CandidateBatch batch = read_candidate_batch(r.body);
        for (const auto& c : batch.candidates) {
          // One candidate the stack cannot use is dropped on its own.
          const auto value = normalise_candidate(c.candidate);
          if (!value) continue;
          std::optional<int> index = c.mline_index;
          // An explicit m-line index wins, and a mid is mapped through the local SDP. A candidate
          // with neither is dropped.
          if (!index && c.mid) index = mline_for_mid(*c.mid);
          if (!index) continue;
          auto pc = peer_connection();
          // Leaves only the batch loop; the while condition then sees the closed peer connection
          // and ends polling.
          if (!pc) break;
          try {
            pc->add_ice_candidate(*index, *value);
          } catch (...) {
            log_debug("WebRTC: a remote candidate was refused: " + current_error_text());
          }
        }
        if (batch.next_since) cursor = *batch.next_since;
      }
    } catch (...) {
      log_debug("WebRTC: polling for candidates failed: " + current_error_text());
    }
    co_await check_cancelled();
    co_await sleep_for(kCandidatePause);
  }
}

}  // namespace korvane::webrtc
