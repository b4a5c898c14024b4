#include "support/soundness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace kind = validate_kind;

// What a level this program built may show: with the builder's rules
// checked too, no fault of any kind but a few that its side rule, its
// rounding and its empty leaves leave behind, and few of those.
//
// A vertex of the map that lies less than one unit off a partition line
// counts as on it, so the walls ending there can fall on either side, and a
// thin wedge of one leaf reaches into the next sector: a few points of the
// half-unit grid land in the wrong sector (the shipped nodes of
// freedoom1.wad have 3). A partition laid along a line that an earlier
// partition already lies on, running the other way, takes the points
// exactly on it into a leaf of no area: points of the integer grid, and
// now and then a thing (freedoom2.wad MAP25 thing 324), land in the wrong
// sector. A split vertex cut from a piece whose end lay within that unit
// can round to more than a unit beyond a partition line, which the report
// counts apart. A division that leaves one side without segs writes an
// empty leaf (one in freedoom1.wad E2M9, and one in many convex generated
// rooms).
//
// Measured at a unit's clearance from the linedefs: freedoom1.wad 14 half-
// unit and 41 integer points, freedoom2.wad 10 and 60 and one thing,
// freedm.wad 0 and 1. A real file may have at most 30 and 70 wrong points,
// 2 wrong things and one empty leaf. Generated levels, skewed rooms full of
// nearly collinear walls, show more wedges: one point of the half-unit grid
// in 10,000 (at least 10 per file) is allowed on it, and one in 5,000 on
// the integer grid; the most measured are 31 of 568,691 and 43 in a file
// of 302,438; no thing, and one empty leaf per level. The half-unit bounds
// are several times below what a fault of the written lines gives (nodes
// written from their cut pieces put 1,034 points of freedoom1.wad in the
// wrong sector, and one in 7,700 on generated levels).
SoundnessBounds soundness_real() { return SoundnessBounds{30, 70, 2, 1}; }

SoundnessBounds soundness_generated(int64_t points, size_t levels) {
  return SoundnessBounds{std::max<int64_t>(10, points / 10000), std::max<int64_t>(10, points / 5000), 0,
                         static_cast<int64_t>(levels)};
}

ValidateOptions builder_rules() {
  ValidateOptions options;
  options.builder_rules = true;
  return options;
}

Tally* Tally::current_ = nullptr;

Tally::Tally(std::string what) : what_(std::move(what)) { current_ = this; }

Tally::~Tally() {
  current_ = nullptr;
  std::string line = "[ tally    ] " + what_ + ": " + std::to_string(levels_) + " levels";
  for (const auto& [kind, count] : counts_) line += "; " + kind + ": " + std::to_string(count);
  std::printf("%s\n", line.c_str());
}

void Tally::add(const LevelReport& level) {
  if (!current_) return;
  ++current_->levels_;
  current_->counts_["half-unit grid points"] += level.half_grid.points;
  if (level.hexen) {
    current_->counts_["polyobjects"] += level.polyobjects;
    current_->counts_["polyobjects whole"] += level.polyobjects_whole;
  }
  for (const char* k : {kind::kHalfGrid.wrong, kind::kIntegerGrid.wrong, kind::kThings.wrong, kind::kEmptySubsector,
                        kind::kBeyondByRounding, kind::kPolyobjectCut}) {
    if (level.faults_of(k) > 0) current_->counts_[k] += level.faults_of(k);
  }
  for (const auto& [kind, note] : level.notes) current_->counts_["note, " + kind] += note.count;
}

void expect_sound(const ValidateReport& report, const std::string& what, bool real, int64_t polyobject_cuts) {
  EXPECT_TRUE(report.error.empty()) << what << ": " << report.error;
  int64_t half_grid_points = 0;
  for (const LevelReport& level : report.levels) {
    Tally::add(level);
    half_grid_points += level.half_grid.points;
    EXPECT_TRUE(level.checked_in_full()) << what << ": " << level.text();
  }
  const SoundnessBounds bounds = real ? soundness_real() : soundness_generated(half_grid_points, report.levels.size());
  const std::map<std::string, int64_t> allowed = {
      {kind::kHalfGrid.wrong, bounds.half_grid}, {kind::kIntegerGrid.wrong, bounds.integer_grid},
      {kind::kThings.wrong, bounds.things},      {kind::kEmptySubsector, bounds.empty_leaves},
      {kind::kBeyondByRounding, INT64_MAX},    {kind::kPolyobjectCut, polyobject_cuts},
  };
  int64_t cuts = 0;
  for (const LevelReport& level : report.levels) cuts += level.faults_of(kind::kPolyobjectCut);
  EXPECT_EQ(polyobject_cuts, cuts) << what << ": polyobjects the program said it left cut, and those found cut";
  for (const auto& [kind, fault] : report.faults_by_kind(5)) {
    const auto bound = allowed.find(kind);
    if (bound != allowed.end() && fault.count <= bound->second) continue;
    std::string examples;
    for (const std::string& e : fault.examples) examples += "\n    " + e;
    ADD_FAILURE() << what << ": " << fault.count << " x " << kind << examples;
  }
}

void expect_valid(const std::vector<uint8_t>& built, size_t levels, const std::string& what, bool real,
                  int64_t polyobject_cuts) {
  const ValidateReport report = validate_wad(built, builder_rules());
  EXPECT_EQ(levels, report.levels.size()) << what;
  expect_sound(report, what, real, polyobject_cuts);
}
