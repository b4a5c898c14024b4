#include "support/soundness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace kind = validate_kind;

// What a level this program built may show: with the builder's rules
// checked too, no fault of any kind. A vertex of the map that lies less
// than one unit off a partition line counts as on it, so a wall ending there
// could fall whole on the far side and leave a thin wedge of one leaf in the
// next sector; the builder passes such lines over while another candidate
// divides, and lines that run back along a slanted partition above them, so
// that no point on a line lands in a leaf of no area. It moves a split
// vertex whose rounding would lie a unit or more beyond a line of its region,
// and writes no subsector without segs. Before it did, freedoom1.wad had 14
// half-unit and 41 integer points in the wrong sector, two split vertices
// rounded beyond a line and an empty leaf, freedoom2.wad 10 and 60 and one
// thing, and the generated levels below 117 and 164 and 64 empty leaves.
//
// The generated levels keep ten points, each listed below with its cause,
// of two kinds; both come from a wall chain of two-sided lines that bends by
// less than a unit, so that every end of the chain lies within the band of
// every other piece's line:
//  - a leaf: the leaf holds segs of both faces of the chain, and the point,
//    just over a unit from the chain, lies on the face the leaf's first seg
//    does not show; the piece of the chain between them lies within the
//    band of the leaf's lines and went to another leaf;
//  - a fallback: a run of the chain's pieces (both faces) and a few others,
//    in which every candidate that divides has a reason to be passed over,
//    so the choice takes the best of them; its line is a near miss of a
//    piece that ends at a vertex of the map within its band, the piece goes
//    whole to the other side, and the point lies in the thin wedge between
//    the line and the piece, past that vertex.
// The generated tests meet the first; the files of the second are built by
// GeneratedLevels.KnownPointsAndNoOther.
namespace {

struct KnownPoint {
  const char* file;   // the wadgen arguments, as the generated tests name the file
  const char* kind;   // the grid's wrong-sector fault
  const char* point;  // the level and the point, as the report's example begins
  const char* cause;  // which of the causes above, and where
};

const KnownPoint kKnownPoints[] = {
    {"wadgen --seed 8263995116663476619 --levels 5 --lines 50", kind::kHalfGrid.wrong, "E1M2: (1976.5, 29288.5): ",
     "a leaf"},
    {"wadgen --seed 8263995116663476619 --levels 5 --lines 50", kind::kIntegerGrid.wrong, "E1M2: (1640, 29080): ",
     "a leaf"},
    {"wadgen --seed 13036889218654333906 --levels 1 --lines 269", kind::kIntegerGrid.wrong, "E1M1: (-30680, 3584): ",
     "a leaf"},
    {"wadgen --seed 4999880053500006915 --levels 1 --lines 1633", kind::kHalfGrid.wrong, "E1M1: (13656.5, -24431.5): ",
     "a leaf"},
    {"wadgen --seed 4999880053500006915 --levels 1 --lines 1633", kind::kHalfGrid.wrong, "E1M1: (13608.5, -24423.5): ",
     "a leaf"},
    {"wadgen --seed 4999880053500006915 --levels 1 --lines 1633", kind::kIntegerGrid.wrong, "E1M1: (13832, -21688): ",
     "a leaf"},
    {"wadgen --seed 164732380255882900 --levels 1 --lines 760 --hexen", kind::kHalfGrid.wrong,
     "E1M1: (17752.5, 24560.5): ",
     "a fallback: a run of 8 segs on the chain (17765, 24476) to (17720, 24764), every divider passed over; the line "
     "(17720, 24764) -> (17733, 24683) passes 0.83 units from map vertex (17745, 24603)"},
    {"wadgen --seed 6790845712492780875 --levels 2 --lines 864 --zero-offsets --hexen", kind::kIntegerGrid.wrong,
     "E1M2: (21056, 6792): ",
     "a fallback: a run of 10 segs on the chain (20880, 6786) to (21666, 6816), every divider passed over; the line "
     "(21666, 6816) -> (21463, 6808) passes 0.87 units from map vertex (21238, 6800)"},
    {"wadgen --seed 1 --levels 1 --lines 40000", kind::kHalfGrid.wrong, "E1M1: (11144.5, 1696.5): ",
     "a fallback, in extended nodes: a run of 6 segs on the chain (11142, 1664) to (11157, 1990), every divider "
     "passed over; the line (11157, 1990) -> (11154, 1919) passes 0.58 units from map vertex (11150, 1838)"},
    {"wadgen --seed 1 --levels 1 --lines 40000", kind::kIntegerGrid.wrong, "E1M1: (7168, 3000): ",
     "a fallback, in extended nodes: a run of 6 segs on the chain (7165, 3002) to (7342, 2784), every divider "
     "passed over; the line (7289, 2850) -> (7342, 2784) passes 0.91 units from map vertex (7226, 2927)"},
};

// Whether every example of the fault is a known point of the file, and
// the count is the number of them.
bool known(const std::string& what, const std::string& kind, const FaultKind& fault) {
  int64_t listed = 0;
  for (const KnownPoint& p : kKnownPoints) listed += what.rfind(p.file, 0) == 0 && kind == p.kind;
  if (fault.count != listed || fault.examples.size() != static_cast<size_t>(fault.count)) return false;
  for (const std::string& example : fault.examples) {
    bool found = false;
    for (const KnownPoint& p : kKnownPoints)
      found = found || (what.rfind(p.file, 0) == 0 && kind == p.kind && example.rfind(p.point, 0) == 0);
    if (!found) return false;
  }
  return true;
}

}  // namespace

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
  // Extended nodes leave the segs' angles and offsets to the engine; all
  // else of such a level is judged.
  const std::vector<std::string> extended_unchecked = {
      "its segs' angles and offsets, which extended nodes leave to the engine"};
  for (const LevelReport& level : report.levels) {
    Tally::add(level);
    EXPECT_TRUE(level.checked_in_full() || (level.checked() && level.unchecked == extended_unchecked))
        << what << ": " << level.text();
  }
  int64_t cuts = 0;
  for (const LevelReport& level : report.levels) cuts += level.faults_of(kind::kPolyobjectCut);
  EXPECT_EQ(polyobject_cuts, cuts) << what << ": polyobjects the program said it left cut, and those found cut";
  for (const auto& [kind, fault] : report.faults_by_kind(8)) {
    if (!real && known(what, kind, fault)) continue;
    if (kind == kind::kPolyobjectCut && fault.count == polyobject_cuts) continue;
    std::string examples;
    for (const std::string& e : fault.examples) examples += "\n    " + e;
    for (const KnownPoint& p : kKnownPoints) {
      if (what.rfind(p.file, 0) == 0 && kind == p.kind) examples += "\n  listed: " + std::string(p.point) + p.cause;
    }
    ADD_FAILURE() << what << ": " << fault.count << " x " << kind << examples;
  }
}

void expect_valid(const std::vector<uint8_t>& built, size_t levels, const std::string& what, bool real,
                  int64_t polyobject_cuts) {
  const ValidateReport report = validate_wad(built, builder_rules());
  EXPECT_EQ(levels, report.levels.size()) << what;
  expect_sound(report, what, real, polyobject_cuts);
}
