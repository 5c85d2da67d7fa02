// Telling the leader arm from the follower by how far their motors moved.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace korvane::hardware {

using MotorId = std::int64_t;
using Positions = std::map<MotorId, std::int64_t>;  // one reading: motor id -> raw position

// The farthest each motor of one arm got from its first reading. Plain
// integer arithmetic on raw values (no calibration, no wrap-around).
class MotionTracker {
 public:
  MotionTracker(std::vector<MotorId> ids, Positions initial);

  // Takes one later reading; motors missing from it, or from the first
  // reading, are left as they are.
  void sample(const Positions& current);

  // Sum over the arm's motors of their farthest distance.
  std::int64_t total() const;

 private:
  std::vector<MotorId> ids_;  // each id once, in first-seen order
  Positions initial_;
  std::map<MotorId, std::int64_t> max_delta_;
};

enum class LeaderChoice { First, Second, Undecided };

// An arm leads only with a total strictly above the threshold and strictly
// above the other arm's total.
LeaderChoice decide_leader(std::int64_t total_a, std::int64_t total_b, std::int64_t threshold);

}  // namespace korvane::hardware
