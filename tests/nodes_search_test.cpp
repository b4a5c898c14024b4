// The fast partition search and convexity test against the plain ones:
// nodes_choose_plain and nodes_subsector_plain, which classify every pair
// of segs through nodes_select_side. Compared on every node met while
// building real and generated levels, on whole builds byte for byte, and on
// runs made up to crowd the exact rules: collinear, duplicated and
// zero-length segs, points at exactly pd from a line, extreme coordinates,
// ties. The fast search is compared as builds run it, and with its grouped
// classification and its threads taken on runs of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/console.h"
#include "file/file_image.h"
#include "file/load.h"
#include "formats/doom.h"
#include "formats/hexen.h"
#include "levelgen.h"
#include "wad/level.h"
#include "wad/records.h"
#include "wad/workspace.h"
#include "nodes/internal.h"
#include "nodes/nodes.h"
#include "nodes/polyobjects.h"
#include "nodes/testing.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char* const kFreedoom1 = "/usr/share/games/doom/freedoom1.wad";

// What the probes saw during a build.
struct ProbeLog {
  int64_t choices = 0;
  int64_t convexity_tests = 0;
  int64_t decided_by_reasons = 0;  // choices that would differ without the reasons for passing candidates over
  std::vector<std::string> mismatches;  // the first few
  int64_t mismatch_count = 0;

  void mismatch(std::string what) {
    if (mismatches.size() < 5) mismatches.push_back(std::move(what));
    ++mismatch_count;
  }
};

// Hooks with which the fast search groups every run of more than 64 segs
// and, with more than one thread, scores it on them.
NodesHooks grouping_hooks(int32_t threads) {
  NodesHooks hooks;
  hooks.group_from = 65;
  hooks.threads_from = 65;
  hooks.options.threads = threads;
  return hooks;
}

const NodesHooks kOrdinaryHooks{};

// Hooks that check every choice and convexity test of the fast paths
// against the plain ones, into `log`. The builds group every run of more
// than 64 segs and score it on three threads; every choice is also made
// again on one thread, and on one thread with the builder's own sizes for
// grouping, and all three must be the plain one.
NodesHooks checking_hooks(ProbeLog& log) {
  NodesHooks hooks = grouping_hooks(3);
  hooks.probe.choice = [&log](NodesBuild& build, const BspNode* node, int index) {
    ++log.choices;
    const int plain = nodes_choose_plain(build, node);
    const int one_thread = nodes_choose_fast(build, node, 1);
    const NodesHooks* own = build.hooks;
    build.hooks = &kOrdinaryHooks;
    const int ordinary = nodes_choose_fast(build, node, 1);
    build.hooks = own;
    const uint32_t reasons = build.reasons;
    build.reasons = 0;
    if (nodes_choose_fast(build, node, 1) != index) ++log.decided_by_reasons;
    build.reasons = reasons;
    if (plain != index || plain != one_thread || plain != ordinary)
      log.mismatch("run of " + std::to_string(node->seg_count) + " segs: fast chose " + std::to_string(index) +
                   " on threads, " + std::to_string(one_thread) + " on one, " + std::to_string(ordinary) +
                   " ungrouped, plain " + std::to_string(plain));
  };
  hooks.probe.convexity = [&log](NodesBuild& build, const BspNode* node, bool convex) {
    ++log.convexity_tests;
    const bool plain = nodes_subsector_plain(build, node);
    const NodesHooks* own = build.hooks;
    build.hooks = &kOrdinaryHooks;
    const bool ordinary = nodes_subsector_fast(build, node);
    build.hooks = own;
    if (plain != convex || plain != ordinary)
      log.mismatch("run of " + std::to_string(node->seg_count) + " segs: fast convexity " + std::to_string(convex) +
                   ", plain " + std::to_string(plain));
  };
  return hooks;
}

// Hooks with which builds run the plain search.
NodesHooks plain_hooks() {
  NodesHooks hooks;
  hooks.fast_search = false;
  return hooks;
}

struct Built {
  NodesResult result;
  std::string console;
};

Built build(const BuildInput& input, const NodesHooks& hooks = NodesHooks{}) {
  BuildConsole console(BuildConsole::Target::kCapture);
  Built b{nodes_make_hooked(input, console, hooks), {}};
  b.console = console.take_captured();
  return b;
}

Built build(const std::vector<LineDef>& lines, const std::vector<Vertex>& vertices,
            const NodesHooks& hooks = NodesHooks{}) {
  return build(doom_build_input(lines, vertices), hooks);
}

template <class Record>
bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Record)) == 0);
}

void expect_same_build(const Built& fast, const Built& plain) {
  EXPECT_EQ(fast.result.ok, plain.result.ok);
  EXPECT_EQ(fast.result.error.reason, plain.result.error.reason);
  const NodesTree& a = fast.result.tree;
  const NodesTree& b = plain.result.tree;
  EXPECT_TRUE(a.nodes == b.nodes);
  EXPECT_TRUE(a.subsectors == b.subsectors);
  EXPECT_TRUE(a.segs == b.segs);
  EXPECT_TRUE(std::equal(a.vertices.begin(), a.vertices.end(), b.vertices.begin(), b.vertices.end(),
                         [](const BuildVertex& p, const BuildVertex& q) { return p.x == q.x && p.y == q.y; }));
  EXPECT_TRUE(a.split_points == b.split_points);
  EXPECT_TRUE(fast.console == plain.console);
}

// Builds with every choice and convexity test checked; returns the build
// and, in *log, what the probes saw.
Built build_probed(const BuildInput& input, ProbeLog* log) {
  Built b = build(input, checking_hooks(*log));
  EXPECT_EQ(log->mismatch_count, 0);
  for (const std::string& m : log->mismatches) ADD_FAILURE() << m;
  // Builds take the fast paths: one choice per Node record.
  if (b.result.ok) {
    EXPECT_EQ(log->choices, static_cast<int64_t>(b.result.tree.nodes.size()));
  }
  return b;
}

Built build_probed(const std::vector<LineDef>& lines, const std::vector<Vertex>& vertices, ProbeLog* log) {
  return build_probed(doom_build_input(lines, vertices), log);
}

struct WadLevel {
  std::string name;
  std::vector<LineDef> lines;
  std::vector<Vertex> vertices;
};

std::vector<WadLevel> read_levels(const char* path) {
  std::vector<WadLevel> levels;
  FileImage image;
  std::string error;
  if (!file_load(path, &image, &error)) return levels;
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo);
  Level level;
  size_t index = 0;
  while (search.next(image, &level, &index) == LevelNext::kFound) {
    levels.push_back({level.name, doom_linedefs(level), doom_vertexes(level)});
    search.drop();
  }
  return levels;
}

TEST(NodesSearchRealLevels, EveryChoiceAndConvexityTestAsThePlainOnes) {
  const std::vector<WadLevel> levels = read_levels(kFreedoom1);
  if (levels.empty()) GTEST_SKIP() << kFreedoom1 << " is not installed";
  EXPECT_EQ(levels.size(), 36u);
  // All 36, E2M9 with its candidates that divide nothing among them (under
  // the sanitizers too: about a minute). Some choices are decided by the
  // reasons for passing candidates over, so those agree too.
  int64_t decided_by_reasons = 0;
  for (const WadLevel& level : levels) {
    SCOPED_TRACE(level.name);
    ProbeLog log;
    const Built b = build_probed(level.lines, level.vertices, &log);
    ASSERT_TRUE(b.result.ok);
    EXPECT_GT(log.convexity_tests, static_cast<int64_t>(b.result.tree.nodes.size()));
    decided_by_reasons += log.decided_by_reasons;
  }
  EXPECT_GT(decided_by_reasons, 0);
}

TEST(NodesSearchRealLevels, BuildsAsThePlainSearchByteForByte) {
  const std::vector<WadLevel> levels = read_levels(kFreedoom1);
  if (levels.empty()) GTEST_SKIP() << kFreedoom1 << " is not installed";
  for (const WadLevel& level : levels) {
    // The plain builds are what take the time: a few levels of every size.
    if (level.name != "E1M1" && level.name != "E2M9" && level.name != "E3M8" && (kSanitized || level.name != "E1M5"))
      continue;
    SCOPED_TRACE(level.name);
    const Built fast = build(level.lines, level.vertices);
    const Built plain = build(level.lines, level.vertices, plain_hooks());
    expect_same_build(fast, plain);
  }
}

// Builds on several threads give the bytes and the text of a build on one:
// with the builder's own sizes (E1M5 has runs beyond them) and with every
// run of more than 64 segs grouped and scored on the threads.
TEST(NodesSearchThreads, BuildsTheSameOnAnyNumberOfThreads) {
  std::vector<WadLevel> levels;
  for (WadLevel& level : read_levels(kFreedoom1))
    if (level.name == "E1M5") levels.push_back(std::move(level));
  const Level generated = levelgen_make(0x7EAD5u, 3000);
  levels.push_back({"generated", doom_linedefs(generated), doom_vertexes(generated)});
  for (const WadLevel& level : levels) {
    SCOPED_TRACE(level.name);
    const Built alone = build(level.lines, level.vertices);
    ASSERT_TRUE(alone.result.ok);
    for (const int32_t threads : {2, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      NodesHooks ordinary;
      ordinary.options.threads = threads;
      expect_same_build(build(level.lines, level.vertices, ordinary), alone);
      expect_same_build(build(level.lines, level.vertices, grouping_hooks(threads)), alone);
    }
  }
}

// A search whose threads cannot be started scores every run on the build's
// own thread, and builds what one thread builds.
TEST(NodesSearchThreads, ThreadsThatCannotStartLeaveTheSearchOnOne) {
  const Level level = levelgen_make(0x7EAD6u, 1500);
  const std::vector<LineDef> lines = doom_linedefs(level);
  const std::vector<Vertex> vertices = doom_vertexes(level);
  const Built alone = build(lines, vertices);
  ASSERT_TRUE(alone.result.ok);
  for (const int32_t failing : {0, 1}) {
    SCOPED_TRACE("thread " + std::to_string(failing) + " cannot start");
    int32_t tries = 0;
    NodesHooks hooks = grouping_hooks(3);
    hooks.thread_start = [&tries, failing](std::function<void()> body) {
      if (tries++ % 2 == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    expect_same_build(build(lines, vertices, hooks), alone);
    EXPECT_GT(tries, 1) << "the search asked for its threads";
  }
}

TEST(NodesSearchGeneratedLevels, BuildAsThePlainSearch) {
  // Rooms with diagonal walls, collinear pieces, pillars, duplicated
  // vertices and zero-length lines, anywhere in the coordinate range.
  const int32_t count = kSanitized ? 12 : 40;
  for (int32_t k = 0; k < count; ++k) {
    const uint64_t seed = 0x5EA2C400u + static_cast<uint64_t>(k);
    const int32_t lines = 8 + (k * 37) % 400;
    SCOPED_TRACE("levelgen seed " + std::to_string(seed) + ", " + std::to_string(lines) + " lines");
    const Level level = levelgen_make(seed, lines);
    const std::vector<LineDef> linedefs = doom_linedefs(level);
    const std::vector<Vertex> vertices = doom_vertexes(level);
    ProbeLog log;
    const Built fast = build_probed(linedefs, vertices, &log);
    const Built plain = build(linedefs, vertices, plain_hooks());
    expect_same_build(fast, plain);
  }
}

// Hexen-format levels with polyobjects: every choice, with the lines
// through their areas passed over, is the plain search's, on threads and
// grouped too, and the areas change some trees (the same lines without them
// build another tree) while every polyobject is kept whole.
TEST(NodesSearchGeneratedLevels, HexenLevelsBuildAsThePlainSearch) {
  const int32_t count = kSanitized ? 6 : 16;
  int32_t changed = 0;
  size_t polyobjects = 0;
  for (int32_t k = 0; k < count; ++k) {
    const uint64_t seed = 0x9E7E0000u + static_cast<uint64_t>(k);
    const int32_t lines = 60 + (k * 53) % 500;
    SCOPED_TRACE("levelgen seed " + std::to_string(seed) + ", " + std::to_string(lines) + " lines, Hexen format");
    const BuildInput input = hexen_build_input(levelgen_make(seed, lines, LevelFormat::kHexen));
    polyobjects += input.polyobjects.size();
    ProbeLog log;
    const Built fast = build_probed(input, &log);
    ASSERT_TRUE(fast.result.ok);
    expect_same_build(fast, build(input, plain_hooks()));
    expect_same_build(build(input, grouping_hooks(4)), fast);
    EXPECT_TRUE(nodes_polyobjects_cut(fast.result.tree.nodes, input.polyobjects).empty());
    BuildInput without = input;
    without.polyobjects.clear();
    changed += build(without).result.tree.nodes == fast.result.tree.nodes ? 0 : 1;
  }
  EXPECT_GT(polyobjects, 20u);
  EXPECT_GT(changed, 0);
}

// ---------------------------------------------------------------------------
// Runs made up to crowd the rules, compared directly.

// A run of segs over its own vertex array, linked as a node's run.
class SegRun {
 public:
  int32_t vertex(int32_t x, int32_t y) {
    vertices_.push_back(NodesVertex{static_cast<int16_t>(x), static_cast<int16_t>(y)});
    return static_cast<int32_t>(vertices_.size() - 1);
  }
  // A seg from vertex v1 to v2 with the angle of its direction, turned by
  // `angle_turn` units.
  void seg(int32_t v1, int32_t v2, int32_t angle_turn = 0) {
    const uint16_t angle = nodes_seg_angle(vertices_[static_cast<size_t>(v1)], vertices_[static_cast<size_t>(v2)]);
    segs_.push_back(WorkSeg{{v1, v2, 0, 0, static_cast<uint16_t>(angle + angle_turn), 0}, nullptr, nullptr});
  }
  void seg(int32_t x1, int32_t y1, int32_t x2, int32_t y2) { seg(vertex(x1, y1), vertex(x2, y2)); }
  size_t size() const { return segs_.size(); }
  size_t vertex_count() const { return vertices_.size(); }
  WorkSeg& at(size_t i) { return segs_[i]; }

  // Makes the run the build's: its vertices become the build's, the node
  // takes the box of its segs, and the remembered partition line is
  // forgotten.
  const BspNode* node(NodesBuild& build) {
    build.ninfo.vertices = vertices_;
    build.ninfo.vertex_count = static_cast<int32_t>(vertices_.size());
    nodes_side_reset(build);
    for (size_t i = 0; i < segs_.size(); ++i) {
      segs_[i].prev = i > 0 ? &segs_[i - 1] : nullptr;
      segs_[i].next = i + 1 < segs_.size() ? &segs_[i + 1] : nullptr;
    }
    node_ = BspNode{};
    node_.segs = segs_.empty() ? nullptr : segs_.data();
    node_.seg_count = static_cast<int32_t>(segs_.size());
    nodes_segs_bounds(build, &node_);
    return &node_;
  }

 private:
  std::vector<NodesVertex> vertices_;
  std::vector<WorkSeg> segs_;
  BspNode node_{};
};

// The counts of candidate i through nodes_select_side: right, left, splits.
std::vector<int64_t> plain_counts(NodesBuild& build, const BspNode* node, int i) {
  const WorkSeg* candidate = node->segs;
  for (int k = 0; k < i; ++k) candidate = candidate->next;
  std::vector<int64_t> counts(3, 0);
  const WorkSeg* seg = node->segs;
  for (int32_t j = 0; j < node->seg_count; ++j, seg = seg->next) {
    const int side = nodes_select_side(build, candidate, seg);
    ++counts[side == 0 ? 0 : side == 1 ? 1 : 2];
  }
  return counts;
}

// The same choice, the same convexity, and the same counts for every
// candidate (or every seventh of a long run), with the builder's own sizes
// on one thread, and with every run of more than 64 segs grouped and
// scored on three threads.
void expect_same_answers(SegRun& run, const std::string& what) {
  const NodesHooks grouped = grouping_hooks(3);
  for (const NodesHooks* hooks : {&kOrdinaryHooks, &grouped}) {
    BuildConsole console(BuildConsole::Target::kCapture);
    NodesBuild build(console, hooks, hooks->options.threads);
    const std::string as = what + (hooks == &grouped ? ", grouped on threads" : "");
    const BspNode* node = run.node(build);
    if (node->seg_count >= 1) {
      const int plain = nodes_choose_plain(build, node);
      EXPECT_EQ(nodes_choose_fast(build, node), plain) << as;
    }
    EXPECT_EQ(nodes_subsector_fast(build, node), nodes_subsector_plain(build, node)) << as;
    const int step = node->seg_count > 100 ? 7 : 1;
    for (int i = 0; i < node->seg_count; i += step) {
      std::vector<int64_t> fast(3);
      nodes_fast_counts(build, node, i, &fast[0], &fast[1], &fast[2]);
      const std::vector<int64_t> plain = plain_counts(build, node, i);
      if (fast != plain) {
        ADD_FAILURE() << as << ": candidate " << i << " counted " << fast[0] << "/" << fast[1] << "/" << fast[2]
                      << ", plain " << plain[0] << "/" << plain[1] << "/" << plain[2];
        return;
      }
    }
  }
}

// The shapes of made-up runs.
enum class Shape {
  kLattice,    // endpoints on a small lattice: collinear, duplicated, zero-length segs
  kWide,       // anywhere in the coordinate range, long segs
  kWalls,      // axis-aligned walls cut into collinear pieces, both directions
  kClustered,  // small segs in a few tight clusters, far apart
  kDiagonal,   // 45-degree segs of a few lengths, side by side a unit or two apart
  kAxisLines,  // pieces of a few axis-aligned lines, both ways, some with angles of their own
};

SegRun made_up_run(Shape shape, LevelRandom& random, int32_t n) {
  SegRun run;
  switch (shape) {
    case Shape::kLattice: {
      const int32_t span = random.range(1, 12);
      for (int32_t i = 0; i < n; ++i) {
        const int16_t v1 = run.vertex(random.range(-span, span), random.range(-span, span));
        const int16_t v2 = random.chance(1, 10) ? v1 : run.vertex(random.range(-span, span), random.range(-span, span));
        run.seg(v1, v2, random.chance(1, 8) ? random.range(-1, 1) : 0);
        if (random.chance(1, 5)) run.seg(v2, v1);  // the same line the other way
        if (random.chance(1, 8)) run.seg(v1, v2);  // a duplicate
      }
      break;
    }
    case Shape::kWide:
      for (int32_t i = 0; i < n; ++i) {
        const int32_t x = random.range(-32768, 32767), y = random.range(-32768, 32767);
        if (random.chance(1, 3)) {
          run.seg(x, y, random.range(-32768, 32767), random.range(-32768, 32767));
        } else {
          run.seg(x, y, std::clamp(x + random.range(-300, 300), -32768, 32767),
                  std::clamp(y + random.range(-300, 300), -32768, 32767));
        }
      }
      break;
    case Shape::kWalls: {
      const int32_t base_x = random.range(-32768, 30000), base_y = random.range(-32768, 30000);
      for (int32_t i = 0; static_cast<int32_t>(run.size()) < n; ++i) {
        const int32_t at = random.range(0, 2700), from = random.range(0, 2000), to = from + random.range(1, 700);
        const bool vertical = random.chance(1, 2), reversed = random.chance(1, 2);
        int16_t previous = -1;
        for (int32_t p = from; p <= to; p += random.range(1, 200)) {
          const int16_t v = vertical ? run.vertex(base_x + at, base_y + p) : run.vertex(base_x + p, base_y + at);
          if (previous >= 0) reversed ? run.seg(v, previous) : run.seg(previous, v);
          previous = v;
        }
      }
      break;
    }
    case Shape::kClustered:
      for (int32_t i = 0; i < n; ++i) {
        const int32_t cluster = random.range(0, 3);
        const int32_t cx = -30000 + cluster * 19000, cy = 25000 - cluster * 16000;
        const int32_t x = cx + random.range(-40, 40), y = cy + random.range(-40, 40);
        run.seg(x, y, x + random.range(-9, 9), y + random.range(-9, 9));
      }
      break;
    case Shape::kDiagonal: {
      const int32_t length = random.range(1, 40), span = random.range(4, 120);
      for (int32_t i = 0; i < n; ++i) {
        const int32_t x = random.range(-span, span), y = random.range(-span, span);
        const int32_t l = random.chance(1, 2) ? length : random.range(1, length);
        const int32_t sx = random.chance(1, 2) ? l : -l, sy = random.chance(1, 2) ? l : -l;
        run.seg(x, y, x + sx, y + sy);
      }
      break;
    }
    case Shape::kAxisLines: {
      const int32_t lines = random.range(1, 6);
      for (int32_t i = 0; i < n; ++i) {
        const int32_t place = random.range(0, lines - 1) * 40;
        const int32_t from = random.range(-100, 100), to = random.range(-100, 100);
        const bool vertical = random.chance(1, 2);
        const int16_t v1 = vertical ? run.vertex(place, from) : run.vertex(from, place);
        const int16_t v2 = vertical ? run.vertex(place, to) : run.vertex(to, place);
        run.seg(v1, v2, random.chance(1, 6) ? random.range(1, 0xFFFF) : 0);
      }
      break;
    }
  }
  return run;
}

TEST(NodesSearchRuns, MadeUpRunsChooseAsThePlainSearch) {
  LevelRandom random(0x7E57C0DE);
  const int32_t rounds = kSanitized ? 60 : 300;
  for (const Shape shape :
       {Shape::kLattice, Shape::kWide, Shape::kWalls, Shape::kClustered, Shape::kDiagonal, Shape::kAxisLines}) {
    for (int32_t round = 0; round < rounds; ++round) {
      // Both small runs, counted seg by seg, and large ones, counted on grids.
      const int32_t n = round % 3 == 0 ? random.range(1, 40) : random.range(40, 400);
      SegRun run = made_up_run(shape, random, n);
      expect_same_answers(run, "shape " + std::to_string(static_cast<int>(shape)) + ", round " +
                                   std::to_string(round) + ", " + std::to_string(run.size()) + " segs");
    }
  }
}

// Unit diagonals at every place of a small lattice, both ways: lines of
// slope 1 pass a unit from whole rows of endpoints, through cell corners.
TEST(NodesSearchRuns, DenseUnitDiagonals) {
  for (int32_t size = 5; size <= 12; ++size) {
    SegRun run;
    for (int32_t x = 0; x < size; ++x)
      for (int32_t y = 0; y < size; ++y) {
        run.seg(x, y, x + 1, y + 1);
        run.seg(x + 1, y, x, y + 1);
        if ((x + y) % 3 == 0) run.seg(x, y + 1, x + 1, y);
      }
    expect_same_answers(run, "lattice of " + std::to_string(size));
  }
}

// Runs whose boxes are just small enough, or just too large, for side
// values in 32 bits: corner to corner, along the edges and anywhere inside.
TEST(NodesSearchRuns, BoxesAtTheEdgeOfThirtyTwoBits) {
  LevelRandom random(0xB0C5);
  // Sides of 32767 and 32768 either way: the longest a run's side may be
  // with its coordinates held as 16-bit values, and the first too long.
  const int32_t boxes[][2] = {{23169, 23169}, {23171, 23171}, {32767, 16384}, {32767, 16383}, {16383, 32767},
                              {32768, 16383}, {16383, 32768}, {65535, 8191},  {65535, 8193},  {8191, 65535},
                              {65535, 32767}, {65535, 65535}};
  for (const auto& box : boxes) {
    const int32_t x0 = -32768, y0 = -32768, x1 = x0 + box[0], y1 = y0 + box[1];
    SegRun run;
    run.seg(x0, y0, x1, y1);
    run.seg(x1, y0, x0, y1);
    run.seg(x0, y0, x1, y0);
    run.seg(x1, y1, x0, y1);
    run.seg(x0, y1, x0, y0);
    run.seg(x1, y0, x1, y1);
    for (int32_t i = 0; i < 120; ++i) {
      const int32_t x = random.range(x0, x1), y = random.range(y0, y1);
      if (random.chance(1, 2)) {
        run.seg(x, y, random.range(x0, x1), random.range(y0, y1));
      } else {
        run.seg(x, y, std::clamp(x + random.range(-50, 50), x0, x1), std::clamp(y + random.range(-50, 50), y0, y1));
      }
    }
    expect_same_answers(run, "box " + std::to_string(box[0]) + " by " + std::to_string(box[1]));
  }
}

// Endpoints at exactly pd, one less and one more, on both sides of lines of
// every slope: the on-line test |d| < pd decides every seg of these runs.
TEST(NodesSearchRuns, EndpointsAtTheOnLineThreshold) {
  LevelRandom random(0xD15EA5E);
  for (int32_t round = 0; round < (kSanitized ? 40 : 200); ++round) {
    SegRun run;
    const int32_t x0 = random.range(-20000, 20000), y0 = random.range(-20000, 20000);
    const int32_t dx = random.range(-300, 300), dy = random.range(-300, 300);
    const int16_t p1 = run.vertex(x0, y0), p2 = run.vertex(x0 + dx, y0 + dy);
    run.seg(p1, p2);
    // Points q with d = A*qx + B*qy + C in {-pd-1, -pd, -pd+1, 0, pd-1, pd, pd+1}
    // where they exist on the lattice: walk q and keep the ones that hit.
    const int64_t a = int64_t{y0} - (y0 + dy), b = int64_t{dx}, c = int64_t{y0 + dy} * x0 - int64_t{x0 + dx} * y0;
    int64_t pd = 0;
    while ((pd + 1) * (pd + 1) <= a * a + b * b) ++pd;
    std::vector<int16_t> hits;
    for (int32_t qx = -40; qx <= 40 && hits.size() < 60; ++qx)
      for (int32_t qy = -40; qy <= 40 && hits.size() < 60; ++qy) {
        const int64_t d = a * (x0 + qx) + b * (y0 + qy) + c;
        const int64_t m = d < 0 ? -d : d;
        if (m == pd || m == pd + 1 || (pd > 0 && m == pd - 1) || m == 0) hits.push_back(run.vertex(x0 + qx, y0 + qy));
      }
    for (size_t i = 0; i + 1 < hits.size(); ++i) {
      run.seg(hits[i], hits[i + 1]);
      if (random.chance(1, 3)) run.seg(hits[i + 1], hits[i]);
    }
    for (size_t i = 0; i < hits.size(); i += 3) run.seg(p2, hits[i]);
    expect_same_answers(run, "threshold round " + std::to_string(round));
  }
}

// Rooms whose walls face inward all around a convex outline, the outline's
// edges cut into collinear pieces: convex; one wall turned round makes
// them not.
TEST(NodesSearchRuns, ConvexOutlinesAndOneWallTurned) {
  LevelRandom random(0xC0471E);
  for (int32_t round = 0; round < (kSanitized ? 20 : 80); ++round) {
    SegRun run;
    // A convex polygon: points on a circle, clockwise, so that its inside is
    // on the right of every edge.
    const int32_t corners = random.range(3, 60), radius = random.range(50, 12000);
    const int32_t cx = random.range(-15000, 15000), cy = random.range(-15000, 15000);
    std::vector<int16_t> outline;
    for (int32_t k = 0; k < corners; ++k) {
      const double turn = -6.283185307179586 * k / corners;
      outline.push_back(run.vertex(cx + static_cast<int32_t>(radius * std::cos(turn)),
                                   cy + static_cast<int32_t>(radius * std::sin(turn))));
    }
    for (int32_t k = 0; k < corners; ++k) {
      const int16_t from = outline[static_cast<size_t>(k)];
      const int16_t to = outline[static_cast<size_t>((k + 1) % corners)];
      run.seg(from, to);
    }
    BuildConsole console(BuildConsole::Target::kCapture);
    NodesBuild build(console);
    const BspNode* node = run.node(build);
    const bool expected = nodes_subsector_plain(build, node);
    EXPECT_EQ(nodes_subsector_fast(build, node), expected) << "outline round " << round;
    expect_same_answers(run, "outline round " + std::to_string(round));
    // Turn one wall round.
    WorkSeg& wall = run.at(static_cast<size_t>(random.range(0, corners - 1)));
    std::swap(wall.v1, wall.v2);
    wall.angle = static_cast<uint16_t>(wall.angle + 0x8000);
    node = run.node(build);
    EXPECT_FALSE(nodes_subsector_fast(build, node)) << "outline round " << round << " turned";
    expect_same_answers(run, "outline round " + std::to_string(round) + " turned");
  }
}

// Many candidates with the same best score: the earliest must win, as in the
// plain search. A ring of identical rooms gives whole families of ties.
TEST(NodesSearchRuns, TiesGoToTheEarliestCandidate) {
  for (int32_t rooms = 1; rooms <= 24; rooms += 3) {
    SegRun run;
    for (int32_t r = 0; r < rooms; ++r) {
      const int32_t x = (r % 6) * 256, y = (r / 6) * 256;
      const int16_t a = run.vertex(x, y), b = run.vertex(x, y + 128), c = run.vertex(x + 128, y + 128),
                    d = run.vertex(x + 128, y);
      run.seg(a, b);
      run.seg(b, c);
      run.seg(c, d);
      run.seg(d, a);
    }
    expect_same_answers(run, std::to_string(rooms) + " rooms");
  }
}

}  // namespace
