/*
 * Measures how far each arm moved from its first reading and decides which arm is the leader. For
 * each motor, MotionTracker keeps the largest distance from the first reading, and total adds
 * those distances up per arm. decide_leader then compares the two arm totals with each other and
 * with a threshold. All the arithmetic saturates at the int64 maximum instead of overflowing.
 */
#include "hardware/motion.hpp"

#include <algorithm>
#include <limits>

namespace korvane::hardware {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t distance(std::int64_t a, std::int64_t b) {
  // The difference is taken in 128 bits so extreme positions cannot overflow; e.g. INT64_MAX minus
  // INT64_MIN is clamped to kMax.
  __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  if (d < 0) d = -d;
  return d > kMax ? kMax : static_cast<std::int64_t>(d);
}

}  // namespace

MotionTracker::MotionTracker(std::vector<MotorId> ids, Positions initial) : initial_(std::move(initial)) {
  for (MotorId id : ids) {
    // A repeated id fails to emplace, so ids_ holds each id once and its delta starts at 0.
    if (max_delta_.emplace(id, 0).second) ids_.push_back(id);
  }
}

void MotionTracker::sample(const Positions& current) {
  for (MotorId id : ids_) {
    auto first = initial_.find(id);
    auto now = current.find(id);
    if (first == initial_.end() || now == current.end()) continue;
    std::int64_t d = distance(now->second, first->second);
    auto& best = max_delta_[id];
    if (d > best) best = d;
  }
}

std::int64_t MotionTracker::total() const {
  std::int64_t sum = 0;
  // This is a saturating add: once d exceeds the room left (kMax - sum), the total stays at kMax.
  for (const auto& [id, d] : max_delta_) sum = (kMax - sum < d) ? kMax : sum + d;
  return sum;
}

LeaderChoice decide_leader(std::int64_t total_a, std::int64_t total_b, std::int64_t threshold) {
  // A tie never picks a leader: totals 50 and 50 with threshold 30 give Undecided, as does any
  // total at or below the threshold.
  if (total_a > threshold && total_a > total_b) return LeaderChoice::First;
  if (total_b > threshold && total_b > total_a) return LeaderChoice::Second;
  return LeaderChoice::Undecided;
}

}  // namespace korvane::hardware
