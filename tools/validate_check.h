// The validator's workshop: the state one level's check builds up as it
// goes (which records have sound indices, the shape of the tree) and the
// checks themselves, one function per concern, run in the order
// validate_level lists them. Each check reads what the earlier ones found
// and passes over records whose indices are out of range, which the index
// check has already reported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "validate.h"
#include "validate_geometry.h"

// The most elementary steps (a seg end tested against a line, a point
// walked one node down) one check takes on one level. A check whose work
// would pass it is left out, or spaced more widely, so that a forged level
// costs no more than a large real one; the report says what was left out.
inline constexpr int64_t kValidateMostWork = 100'000'000;

// printf into a std::string, for the examples of a report.
#if defined(__MINGW32__)  // mingw's own C99 printf, which the build selects
std::string validate_fmt(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
#else
std::string validate_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif

// Counts faults and notes by kind into a level's report, keeping the first
// examples of each. An example may be given as a function that makes it,
// so that a level with millions of faults of a kind costs no more than the
// few examples kept.
class ValidateFaults {
 public:
  ValidateFaults(LevelReport* report, size_t examples) : report_(report), examples_(examples) {}
  template <class Example>
  void add(const char* kind, Example&& example) {
    count(of(report_->faults, kind), std::forward<Example>(example));
  }
  template <class Example>
  void note(const char* kind, Example&& example) {
    count(of(report_->notes, kind), std::forward<Example>(example));
  }
  // True while the next fault of `kind` would still be shown: callers that
  // build costly examples ask first.
  bool wants_example(const char* kind) const { return wants(report_->faults, kind); }
  bool wants_note_example(const char* kind) const { return wants(report_->notes, kind); }

 private:
  using Kinds = std::map<std::string, FaultKind, std::less<>>;
  static FaultKind& of(Kinds& kinds, const char* kind) {
    const auto it = kinds.find(std::string_view(kind));
    return it != kinds.end() ? it->second : kinds[kind];
  }
  template <class Example>
  void count(FaultKind& f, Example&& example) const {
    ++f.count;
    if (f.examples.size() >= examples_) return;
    if constexpr (std::is_invocable_v<Example>) {
      f.examples.push_back(example());
    } else {
      f.examples.push_back(std::string(example));
    }
  }
  bool wants(const Kinds& kinds, const char* kind) const;

  LevelReport* report_;
  size_t examples_;
};

// What the walk from the root found. Subsectors are placed in the order in
// which a depth-first walk that takes each left subtree before the right
// one meets them, so that the subsectors below any node's child hold
// consecutive places.
struct ValidateTree {
  bool walkable = false;  // every child in range and nothing reached twice: a tree
  std::vector<int32_t> node_parent;     // per node: its parent, -1 for the root or unreached
  std::vector<int32_t> node_depth;      // per reached node: 0 for the root
  std::vector<int32_t> ssector_parent;  // per subsector: its node, -1 when unreached
  std::vector<int32_t> place;           // per subsector: its place in the walk, -1 when unreached
  std::vector<int32_t> at_place;        // the subsector at each place
  std::vector<int32_t> left_begin;      // per node: places of the left subtree [left_begin, right_begin)
  std::vector<int32_t> right_begin;     // and of the right subtree [right_begin, end)
  std::vector<int32_t> end;
  std::vector<int32_t> post_order;      // the reached nodes, every child before its parent
  std::vector<uint8_t> twin;            // per node: both its children are one leaf
  int32_t depth = 0;                    // the most nodes on a way from the root to a leaf
};

// A seg end less than one unit on the wrong side of a node's written line,
// which the tolerance lets pass.
struct ValidateBandEnd {
  int32_t seg;
  int32_t vertex;
  int32_t subtree;  // the node's child (0 right, 1 left) the seg lies below
  bool map_vertex;  // an end of the seg's linedef, not a vertex a split made
};

struct ValidateLevel {
  ValidateLevel(const LevelLumps& lumps, const ValidateOptions& opts, LevelReport* out)
      : level(lumps), options(opts), faults(out, opts.examples), report(out) {}

  const LevelLumps& level;
  const ValidateOptions& options;
  ValidateFaults faults;
  LevelReport* report;
  std::vector<uint8_t> linedef_ok;  // its vertices exist
  std::vector<uint8_t> seg_ok;      // its vertices and linedef exist and its side is one the linedef has
  std::vector<uint8_t> ssector_ok;  // its segs lie within SEGS
  std::vector<int64_t> unsound_before;  // per seg index: the segs before it that are unsound or not in one subsector
  bool sides_ok = false;            // SIDEDEFS given, every linedef's sides and every side's sector in range
  ValidateTree tree;
  std::vector<std::vector<ValidateBandEnd>> band_ends;  // per node, found by validate_sides
  std::vector<uint8_t> gl_leaf_ok;  // per GL subsector: closed and convex in a GL tree that is the normal one
  int64_t gl_point_work = 0;        // steps taken testing grid points against GL subsectors
  bool gl_points_cut = false;       // the work bound stopped those tests

  // Records that a part of the level was not judged, and why.
  void not_judged(std::string part) { report->unchecked.push_back(std::move(part)); }

  GeoPoint point(int32_t v) const {
    const Vertex& p = level.vertices[static_cast<size_t>(v)];
    return GeoPoint{p.x, p.y};
  }
  // The first seg and the count of subsector k when it and all its segs
  // are sound, each seg in no other subsector.
  bool subsector_segs(size_t k, int64_t* first, int64_t* count) const;
  // The start and end of the side of its linedef that seg i runs along.
  GeoPoint side_start(const CheckSeg& s) const;
  GeoPoint side_end(const CheckSeg& s) const;
  // True when subsector k lies below the given child (0 right, 1 left) of node n.
  bool below(size_t k, size_t n, int side) const;
  // The sector on side `side` (0 right, 1 left) of linedef l; -1 for none.
  int32_t sector_of(size_t l, int side) const;
};

// The written partition line of a node: from (x, y) along (dx, dy).
inline GeoPoint validate_line_start(const CheckNode& n) { return GeoPoint{n.x, n.y}; }

// The engine's choice of child for a point (x, y) in 16.16 fixed point
// against a node's written line: 0 for the right (front) child, 1 for the
// left (back). Its products drop their lowest 16 bits and a tie goes to the
// back; an axis-aligned line is decided by one coordinate, and a line
// without direction sends every point to the right.
int validate_point_on_side(int32_t x, int32_t y, const CheckNode& node);  // validate_sectors.cpp

void validate_indices(ValidateLevel& v);       // validate_tree.cpp
void validate_tree(ValidateLevel& v);          // validate_tree.cpp
void validate_boxes(ValidateLevel& v);         // validate_tree.cpp
void validate_seg_placement(ValidateLevel& v); // validate_segs.cpp: segs on their linedefs, covering them
void validate_sides(ValidateLevel& v);         // validate_segs.cpp: against the written partition lines
void validate_convexity(ValidateLevel& v);     // validate_segs.cpp
void validate_blockmap(ValidateLevel& v);      // validate_blockmap.cpp
void validate_sector_grid(ValidateLevel& v);   // validate_sectors.cpp
void validate_builder_rules(ValidateLevel& v); // validate_rules.cpp
void validate_polyobjects(ValidateLevel& v);   // validate_polyobjects.cpp
void validate_gl(ValidateLevel& v);            // validate_gl.cpp: the GL nodes beside the normal ones
// Tests a grid point the normal walk placed in subsector k against GL
// subsector k: a fault when it lies a unit or more outside it.
void validate_gl_point(ValidateLevel& v, int32_t fx, int32_t fy, int32_t k);  // validate_gl.cpp
