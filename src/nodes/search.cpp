// The partition choice as builds run it: nodes_choose_fast, over the run
// as search_gather.cpp gathers it and search_kernels.cpp classifies it.
//
// The choice gives the answer of nodes_choose_plain: the same
// classification, the same exact score, the earliest candidate winning a
// tie, the same rule for candidates that divide nothing. It gets there
// without classifying every pair:
//  - the run is gathered once per node into contiguous arrays of endpoint
//    coordinates and angles, longest segs first: pairs of 16-bit integers
//    from the corner of the run's box when no side of the box is longer
//    than 32767 and every side value fits 32 bits (a*x + b*y of a point is
//    then one multiply-add of the pair), doubles otherwise. Every candidate
//    is classified against them in a tight loop without branches, which
//    vectorises. A run that its convexity test gathered just before is not
//    gathered again: nothing changes a run between its test and its choice
//    but a division, which the build counts;
//  - a candidate that lies on the same axis-aligned line as an earlier one,
//    in the same direction and with the same angle, classifies every seg as
//    that one does, and is passed over;
//  - a few candidates spread over the run are counted first, so that a good
//    score is known early;
//  - every other candidate stops being counted as soon as it cannot beat
//    the best dividing candidate found, whatever the segs not yet classified
//    do: its splits alone, or its splits with the sides it has counted, cap
//    its final score. A line is likelier to cross a long seg, so the splits
//    that rule most candidates out show early;
//  - a large run keeps its longest segs apart and puts the others into
//    groups of segs that lie close together, each with the exact integer
//    (or exact double) box of its endpoints. The side value d = a*x + b*y +
//    c is linear, so over a box its least and greatest values are at two
//    corners that the signs of a and b name. When the greatest is at most
//    -pd, every endpoint in the group has d <= -pd and every seg of the
//    group goes right, whatever its angle, as nodes_select_side decides
//    with both ends off the line on the right; when the least is at least
//    pd, every seg goes left. Only the groups whose boxes reach into the
//    band -pd < d < pd, or across it, are classified seg by seg. The counts
//    are the seg-by-seg counts exactly; only the order in which segs are
//    counted differs, which the bound below does not depend on;
//  - a larger run still may be scored on several threads. Each takes
//    candidates a batch at a time, and cuts one short only when it cannot
//    beat a best that some thread has counted exactly (a real candidate's
//    exact score and index). Every thread offers the candidates that become
//    its best to a shared best that keeps the higher score, and of equal
//    scores the earlier candidate, so the shared best ends as the best of
//    all candidates under the plain search's order: no candidate that was
//    cut short could have taken its place, and every other was compared
//    with it. Which thread counts which candidate, and how far each gets,
//    changes only how much is counted, never the answer, so the output does
//    not depend on the number of threads.
// Only candidates that cannot win are cut short or passed over, so the
// answer is the plain search's.
//
// A candidate with a reason to be passed over (nodes_reasons) is chosen
// only when no candidate without one divides the run. The bounds above
// are taken against the best candidate without a reason alone, so they cut
// short only candidates that could not beat it, and while there is none
// nothing is cut short at all: every candidate is then counted exactly,
// and the best one with a reason is kept as the plain search keeps it,
// the higher score and of equal scores the earlier candidate winning,
// whatever order the seeds and the threads count them in. A repeated line
// has the same reasons as the line it repeats (its classes and side values
// are the same but for a factor), so passing it over changes nothing.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "nodes/internal.h"
#include "nodes/search.h"
#include "nodes/testing.h"

using namespace nodes_search;

namespace {

constexpr int32_t kSeeds = 32;          // candidates counted before the rest
constexpr int32_t kThreadsFrom = 1024;  // runs from this size are scored on the build's threads
constexpr int32_t kThreadsBelow = int32_t{1} << 19;  // and below this size
constexpr int32_t kBatch = 8;           // candidates a thread takes at a time

// Records the exact counts of candidate i: it becomes the best when it
// scores higher, or as high and earlier, and divides, unless it has a
// reason to be passed over; then it becomes the best passed-over candidate
// when it beats that one the same way.
void consider(const NodesBuild& build, const BspNode* node, const NodesSearch& g, int32_t i, const Counts& c,
              Best& best, Best& passed_over) {
  if (best.beyond_reach(c.right, c.left, c.splits, 0, i)) return;  // its exact score, compared without dividing
  const WorkSeg* candidate = g.segs[static_cast<size_t>(i)];
  if (!nodes_candidate_divides(build, node, candidate, c.right, c.left)) return;
  const Best counted{nodes_partition_score(c.right, c.left, c.splits), i};
  const int near_miss = (build.reasons & kNodesNearMiss) != 0 ? static_cast<int>(near_miss_gathered(g, i)) : 0;
  if (nodes_reasons(build, node, candidate, near_miss) != 0) {
    if (!passed_over.beyond_reach(c.right, c.left, c.splits, 0, i)) passed_over = counted;
    return;
  }
  best = counted;
}

// The choice from the best dividing candidate and the best passed-over one.
int chosen(const NodesBuild& build, const BspNode* node, const Best& best, const Best& passed_over) {
  if (best.score >= 0) return best.index;
  // With no dividing candidate the first seg with a length is the choice.
  return passed_over.score >= 0 ? passed_over.index : nodes_first_with_length(build, node);
}

// The fewest splits with which no balance of the other segs reaches the
// best score, for candidates before the best (which win a tie) and after.
struct SplitLimits {
  int64_t before = 0;
  int64_t after = 0;
};

SplitLimits split_limits(int32_t n, const Best& best) {
  // The bound falls as the splits grow: search for where it passes.
  auto fewest = [n, &best](int32_t candidate) {
    int64_t lo = 0, hi = int64_t{n} + 1;  // the answer lies in [lo, hi]
    while (lo < hi) {
      const int64_t s = (lo + hi) / 2;
      if (best.beyond_reach(0, 0, s, n - s, candidate)) {
        hi = s;
      } else {
        lo = s + 1;
      }
    }
    return lo;
  };
  if (best.score < 0) return SplitLimits{int64_t{n} + 1, int64_t{n} + 1};
  return SplitLimits{fewest(best.index - 1), fewest(best.index + 1)};
}

// Whether the candidates of a run of n segs are scored on several threads.
bool on_threads(const NodesBuild& build, int32_t threads, int32_t n) {
  const int32_t from = build.hooks != nullptr && build.hooks->threads_from > 0 ? build.hooks->threads_from : kThreadsFrom;
  return threads > 1 && n >= from && n < kThreadsBelow;
}

// The best dividing candidate any thread has counted exactly, packed so
// that a better candidate is a larger number: the score in the high bits,
// kIndexMask minus the run index in the low kIndexBits (the earlier of two
// equal scores is the larger). 0 while there is none.
class SharedBest {
 public:
  explicit SharedBest(const Best& best) : packed_(pack(best)) {}

  Best load() const {
    const uint64_t v = packed_.load(std::memory_order_acquire);
    if (v == 0) return Best{};
    return Best{static_cast<int64_t>(v >> kIndexBits), static_cast<int32_t>(kIndexMask - (v & kIndexMask))};
  }
  // Keeps `best` when it is better than what is kept.
  void offer(const Best& best) {
    const uint64_t v = pack(best);
    uint64_t kept = packed_.load(std::memory_order_acquire);
    while (v > kept && !packed_.compare_exchange_weak(kept, v, std::memory_order_acq_rel)) {
    }
  }

 private:
  // Runs scored on threads are shorter than kThreadsBelow: their run
  // indices fit kIndexBits, and their scores, at most 50 n^2, are below
  // 2^44, so both fit 64 bits.
  static constexpr int kIndexBits = 20;
  static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
  static_assert(kThreadsBelow <= (int64_t{1} << (kIndexBits - 1)));
  static uint64_t pack(const Best& best) {
    if (best.score < 0) return 0;
    return static_cast<uint64_t>(best.score) << kIndexBits | (kIndexMask - static_cast<uint64_t>(best.index));
  }
  std::atomic<uint64_t> packed_;
};

// Whether the build has a pool of threads - 1 threads, making it if need
// be. A system that cannot start the threads leaves the search on one.
bool have_pool(NodesBuild& build, int32_t threads) {
  if (build.pool != nullptr && build.pool->threads() == threads - 1) return true;
  build.pool.reset();
  try {
    const WorkPool::ThreadStart no_start;
    build.pool =
        std::make_unique<WorkPool>(threads - 1, build.hooks != nullptr ? build.hooks->thread_start : no_start);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Scores the candidates of a gathered large run on the pool's threads and
// the calling one, the seeds first. Every thread takes candidates a batch at a time, cuts a
// candidate short only against a best that some thread has counted
// exactly, and offers every candidate that becomes its best; the best
// kept at the end is the best of all.
// REQUIRES: build.pool is made.
Best score_on_threads(NodesBuild& build, const BspNode* node, const NodesSearch& g,
                       const std::vector<int32_t>& seeds, Best* passed_over) {
  const int32_t n = g.n;
  SharedBest shared{Best{}};
  SharedBest shared_passed_over{Best{}};
  std::atomic<int32_t> next{0};  // seeds first, then the run from its start
  const int32_t seed_count = static_cast<int32_t>(seeds.size());
  const int32_t total = seed_count + n;
  const std::function<void(size_t)> job = [&](size_t) {
    Best best = shared.load();
    Best passed = shared_passed_over.load();
    SplitLimits limits = split_limits(n, best);
    int64_t limits_for = best.score;
    Counts c;
    for (int32_t from = next.fetch_add(kBatch); from < total; from = next.fetch_add(kBatch)) {
      for (int32_t at = from; at < std::min(from + kBatch, total); ++at) {
        const bool seed = at < seed_count;
        const int32_t i = seed ? seeds[static_cast<size_t>(at)] : at - seed_count;
        if (!seed && g.skip[static_cast<size_t>(i)]) continue;
        best = shared.load();
        if (best.score != limits_for) {
          limits = split_limits(n, best);
          limits_for = best.score;
        }
        const int64_t limit = seed ? int64_t{n} + 1 : i < best.index ? limits.before : limits.after;
        if (!count_one(g, i, limit, best, c)) continue;
        consider(build, node, g, i, c, best, passed);
        if (best.index == i) shared.offer(best);
        if (passed.index == i) shared_passed_over.offer(passed);
      }
    }
  };
  build.pool->run(static_cast<size_t>(build.pool->threads()) + 1, job);  // one job for each thread
  *passed_over = shared_passed_over.load();
  return shared.load();
}

}  // namespace

int nodes_choose_fast(NodesBuild& build, const BspNode* node) { return nodes_choose_fast(build, node, build.threads); }

int nodes_choose_fast(NodesBuild& build, const BspNode* node, int32_t threads) {
  NodesSearch& g = gathered(build);
  Best best;
  Best passed_over;
  if (node->seg_count <= kAllPairs) {
    gather_again(build, node, g, Order::kRun);
    if (!g.counted) count_small(g);  // the convexity test may have counted the run
    for (int32_t i = 0; i < g.n; ++i)
      consider(build, node, g, i, g.counts[static_cast<size_t>(i)], best, passed_over);
    return chosen(build, node, best, passed_over);
  }
  gather_again(build, node, g, large_run_order(build, node));
  mark_repeated_lines(g);
  g.repeats_marked = false;  // the seeds are marked below
  const int32_t n = g.n;
  Counts c;
  const int32_t seeds = std::min(kSeeds, n / 8);
  if (on_threads(build, threads, n) && have_pool(build, threads)) {
    std::vector<int32_t> seed_list;
    for (int32_t k = 0; k < seeds; ++k) {
      const int32_t i = static_cast<int32_t>(int64_t{k} * n / seeds);
      if (g.skip[static_cast<size_t>(i)]) continue;
      g.skip[static_cast<size_t>(i)] = 1;
      seed_list.push_back(i);
    }
    best = score_on_threads(build, node, g, seed_list, &passed_over);
    return chosen(build, node, best, passed_over);
  }
  for (int32_t k = 0; k < seeds; ++k) {
    const int32_t i = static_cast<int32_t>(int64_t{k} * n / seeds);
    if (g.skip[static_cast<size_t>(i)]) continue;
    g.skip[static_cast<size_t>(i)] = 1;
    if (count_one(g, i, int64_t{n} + 1, best, c)) consider(build, node, g, i, c, best, passed_over);
  }
  SplitLimits limits = split_limits(n, best);
  int64_t limits_for = best.score;
  for (int32_t i = 0; i < n; ++i) {
    if (g.skip[static_cast<size_t>(i)]) continue;
    if (best.score != limits_for) {
      limits = split_limits(n, best);
      limits_for = best.score;
    }
    if (count_one(g, i, i < best.index ? limits.before : limits.after, best, c))
      consider(build, node, g, i, c, best, passed_over);
  }
  return chosen(build, node, best, passed_over);
}

void nodes_fast_counts(NodesBuild& build, const BspNode* node, int index, int64_t* right, int64_t* left,
                       int64_t* splits) {
  NodesSearch& g = gathered(build);
  Counts c;
  if (node->seg_count <= kAllPairs) {
    gather(build, node, g, Order::kRun);
    count_small(g);
    c = g.counts[static_cast<size_t>(index)];
  } else {
    gather_again(build, node, g, large_run_order(build, node));
    count_one(g, index, int64_t{g.n} + 1, Best{}, c);
  }
  *right = c.right;
  *left = c.left;
  *splits = c.splits;
}
