#include "support/soundness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

// What a level this program built may show: with the builder's rules
// checked too, no fault of any kind but two that its side rule and its
// rounding leave behind by design, and few of those. A vertex of the map
// that lies less than one unit off a partition line counts as on it, so the
// walls ending there can fall on either side, and a thin wedge of one leaf
// reaches into the next sector: a few grid points land in the wrong sector
// (the shipped nodes of freedoom1.wad have 3). A split vertex cut from a
// piece whose end lay within that unit can round to more than a unit beyond
// a partition line, which the report counts apart.
//
// A real file may have at most 30 wrong points. Generated levels, skewed
// rooms full of nearly collinear walls, show more such wedges: one point in
// 10,000 (at least 10 per file) is allowed there; the most measured is 29
// of 560,487. Both bounds are several times below what a fault of the
// written lines gives (nodes written from their cut pieces put 1,034 points
// of freedoom1.wad in the wrong sector, and one in 7,700 on generated
// levels).
int64_t most_wrong_points_generated(int64_t points) { return std::max<int64_t>(10, points / 10000); }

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
  for (const char* kind : {validate_kind::kWrongSector, validate_kind::kBeyondByRounding}) {
    if (level.faults_of(kind) > 0) current_->counts_[kind] += level.faults_of(kind);
  }
  for (const auto& [kind, note] : level.notes) current_->counts_["note, " + kind] += note.count;
}

void expect_sound(const ValidateReport& report, const std::string& what, int64_t most_wrong_points) {
  EXPECT_TRUE(report.error.empty()) << what << ": " << report.error;
  for (const LevelReport& level : report.levels) Tally::add(level);
  for (const auto& [kind, fault] : report.faults_by_kind(5)) {
    const bool allowed = kind == validate_kind::kBeyondByRounding ||
                         (kind == validate_kind::kWrongSector && fault.count <= most_wrong_points);
    if (allowed) continue;
    std::string examples;
    for (const std::string& e : fault.examples) examples += "\n    " + e;
    ADD_FAILURE() << what << ": " << fault.count << " x " << kind << examples;
  }
}

void expect_valid(const std::vector<uint8_t>& built, size_t levels, const std::string& what, bool real) {
  const ValidateReport report = validate_wad(built, builder_rules());
  EXPECT_EQ(levels, report.levels.size()) << what;
  expect_sound(report, what, real ? kMostWrongPointsReal : most_wrong_points_generated(report.grid_points()));
}
