// Saved-file layout, atomic replacement, motion totals and camera rates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hardware/camera_probe.hpp"
#include "hardware/motion.hpp"
#include "hardware/saved_json.hpp"

namespace fs = std::filesystem;
using namespace korvane::hardware;

namespace {

// Reads the whole file in binary mode, so the exact bytes written can be compared.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp replaces the XXXXXX suffix in place, hence tmpl.data(). The destructor removes the
// directory and everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-hw-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(SavedJson, LayoutIsIndentedAsciiWithoutFinalNewline) {
  Json doc = Json::object();
  doc["robot_type"] = "so101_follower";
  doc["nested"] = Json::object({{"b", 1}, {"a", nullptr}});
  doc["empty_list"] = Json::array();
  doc["empty_obj"] = Json::object();
  doc["text"] = "caf\xc3\xa9 \xf0\x9f\xa4\x96 \"q\" \\ / \n\t\x01";
  EXPECT_EQ(dump_saved_json(doc),
            "{\n"
            "  \"robot_type\": \"so101_follower\",\n"
            "  \"nested\": {\n"
            "    \"b\": 1,\n"
            "    \"a\": null\n"
            "  },\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"text\": \"caf\\u00e9 \\ud83e\\udd16 \\\"q\\\" \\\\ / \\n\\t\\u0001\"\n"
            "}");
}

// The first key, z, stays first instead of being sorted. Empty input, an unfinished object, a
// missing value and an invalid UTF-8 byte each throw JsonParseError.
TEST(SavedJson, ParseKeepsMemberOrderAndReportsFaults) {
  Json doc = parse_saved_json("{\"z\": 1, \"a\": [true, 2.5]}");
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.begin().key(), "z");
  for (const char* bad : {"", "{", "{\"a\": }", "{\"a\": \"\xff\"}"}) {
    EXPECT_THROW(parse_saved_json(bad), JsonParseError) << bad;
  }
}

TEST(AtomicWrite, CreatesAndReplaces) {
  TempDir dir;
  fs::path file = dir.path / "ports.json";
  write_file_atomically(file.string(), "first");
  EXPECT_EQ(slurp(file), "first");
  write_file_atomically(file.string(), "second, longer");
  EXPECT_EQ(slurp(file), "second, longer");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// The test hook throws while the new content is written; the old file must stay intact and the
// temporary must be gone. The hook is cleared straight afterwards so later writes in the process
// are unaffected.
TEST(AtomicWrite, FailedWriteLeavesOldFileAndNoTemporary) {
  TempDir dir;
  fs::path file = dir.path / "setup.json";
  write_file_atomically(file.string(), "old content");
  set_write_hook_for_tests([](std::size_t) { throw std::runtime_error("disk full"); });
  EXPECT_THROW(write_file_atomically(file.string(), std::string(1 << 20, 'x')), std::runtime_error);
  set_write_hook_for_tests(nullptr);
  EXPECT_EQ(slurp(file), "old content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A missing parent folder is reported as FileError with ENOENT; no folder is created.
TEST(AtomicWrite, MissingFolderIsAFileError) {
  TempDir dir;
  try {
    write_file_atomically((dir.path / "nope" / "x.json").string(), "x");
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number, ENOENT);
  }
}

// Writing through a symlink replaces the target's content, the link stays a link, and the target
// keeps its 0640 permission bits across the replacement.
TEST(AtomicWrite, KeepsModeAndFollowsSymlink) {
  TempDir dir;
  fs::path real = dir.path / "real.json";
  write_file_atomically(real.string(), "a");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  fs::path link = dir.path / "link.json";
  fs::create_symlink(real, link);
  write_file_atomically(link.string(), "b");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "b");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Motors to track, their starting positions, the position reads to feed in, and the expected
// total.
struct MotionCase {
  const char* name;
  std::vector<MotorId> ids;
  Positions initial;
  std::vector<Positions> samples;
  std::int64_t total;
};

// Makes gtest print only the case name for a failing parameter.
void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }

class MotionTotals : public ::testing::TestWithParam<MotionCase> {};

// The expected total is, for each distinct id, the farthest distance its position reached from its
// initial value, summed over the ids.
TEST_P(MotionTotals, FarthestDistancePerMotorSummed) {
  const auto& c = GetParam();
  MotionTracker t(c.ids, c.initial);
  for (const auto& s : c.samples) t.sample(s);
  EXPECT_EQ(t.total(), c.total);
}

// In three_small_moves_add_up, motor 1 reaches 12, motor 2 reaches |-12| = 12 and motor 3 reaches
// 12, giving 36. In failed_first_read_adds_nothing, id 1 has no initial position, so its 900 adds
// nothing, and id 2 adds 15 - 10 = 5. The distance from int64 min to max cannot be represented, so
// the total stops at int64 max. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MotionTotals,
    ::testing::Values(
        MotionCase{"away_and_back_counts_once", {1}, {{1, 100}}, {{{1, 140}}, {{1, 100}}}, 40},
        MotionCase{"three_small_moves_add_up",
                   {1, 2, 3},
                   {{1, 0}, {2, 0}, {3, 0}},
                   {{{1, 12}, {2, -12}, {3, 5}}, {{1, 3}, {2, 0}, {3, 12}}},
                   36},
        MotionCase{"failed_first_read_adds_nothing", {1, 2}, {{2, 10}}, {{{1, 900}, {2, 15}}}, 5},
        MotionCase{"failed_later_read_is_skipped", {1}, {{1, 10}}, {{}, {{1, 20}}, {}}, 10},
        MotionCase{"no_ids", {}, {}, {{{1, 50}}}, 0},
        MotionCase{"duplicate_ids_count_once", {4, 4}, {{4, 0}}, {{{4, 7}}}, 7},
        MotionCase{"no_sample", {1}, {{1, 0}}, {}, 0},
        MotionCase{"extreme_values_saturate",
                   {1, 2},
                   {{1, std::numeric_limits<std::int64_t>::min()}, {2, std::numeric_limits<std::int64_t>::min()}},
                   {{{1, std::numeric_limits<std::int64_t>::max()}, {2, std::numeric_limits<std::int64_t>::max()}}},
                   std::numeric_limits<std::int64_t>::max()}),
    [](const auto& info) { return std::string(info.param.name); });

// Every comparison is strict: (30,0,30) sits exactly on the threshold and is Undecided while
// (31,0,30) is First, and equal readings such as (200,200,30) never pick a side.
TEST(DecideLeader, StrictComparisons) {
  struct Case {
    std::int64_t a, b, threshold;
    LeaderChoice want;
  } cases[] = {
      {31, 0, 30, LeaderChoice::First},     {0, 31, 30, LeaderChoice::Second},
      {30, 0, 30, LeaderChoice::Undecided}, {200, 150, 30, LeaderChoice::First},
      {150, 200, 30, LeaderChoice::Second}, {200, 200, 30, LeaderChoice::Undecided},
      {0, 0, 30, LeaderChoice::Undecided},  {1, 0, 0, LeaderChoice::First},
      {5, 3, -10, LeaderChoice::First},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_leader(c.a, c.b, c.threshold), c.want) << c.a << " " << c.b << " " << c.threshold;
  }
}

// A reported rate of 0 becomes 30; rates below 10, including -1, are raised to 10; rates of 10 and
// above are kept.
TEST(CameraFps, UnknownAndSlowRates) {
  struct Case {
    long long reported, kept;
  } cases[] = {{30, 30}, {29, 29}, {0, 30}, {5, 10}, {9, 10}, {-1, 10}, {10, 10}, {120, 120}};
  for (const auto& c : cases) EXPECT_EQ(camera_fps(c.reported), c.kept) << c.reported;
}
