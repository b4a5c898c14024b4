// The fast search's classification kernels: every candidate's line against
// the gathered segs in tight loops without branches, which vectorise,
// seg by seg, group by group, or every candidate of a small run at once;
// search.cpp argues why their counts are the plain search's.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "nodes/internal.h"
#include "nodes/search.h"

// The classification loops are compiled twice: for the baseline processor
// and for processors with 256-bit vectors (AVX2). Each call takes the
// second where the processor has it, as the processor said when the program
// started (the compiler's own check, which also asks whether the system
// keeps the wide registers). Both compute the same exact values (AVX2
// brings no fused multiply-add), so the answer does not depend on it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
}  // namespace
#define KERNEL(result, name, params, args, body)                                  \
  __attribute__((target("avx2"))) result name##_avx2 params { return body args; } \
  result name##_base params { return body args; }                                 \
  result name params { return kHasAvx2 ? name##_avx2 args : name##_base args; }
#else
#define KERNEL(result, name, params, args, body) \
  result name params { return body args; }
#endif
// The loops the kernels call are compiled into each of their forms.
#if defined(__GNUC__) || defined(__clang__)
#define KERNEL_INLINE inline __attribute__((always_inline))
#else
#define KERNEL_INLINE inline
#endif

namespace nodes_search {

namespace {

constexpr int32_t kFirstChunk = 48;  // segs classified before the first look at the bound
constexpr int32_t kChunk = 128;      // the most segs classified between looks

// Classifies segs first..first+count-1 of `segs` against a line of nonzero
// length as nodes_select_side does. A seg goes right when an end is at
// d <= -pd (the lower side value is) and none at d >= pd (the higher is
// not), crosses when both hold, goes left when only the second holds, and
// lies along the line when neither does, going right exactly when its
// angle is the candidate's. The comparisons are turned into masks, never
// into branches: which way a seg goes is as good as random. (Written so
// that the compilers vectorise it, the masks as wide as the values.)
template <class T>
inline void count_segs(const SegArrays<T>& segs, const Line<T>& line, T angle, int32_t first, int32_t count,
                       Counts& c) {
  using Mask = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
  const T* x1 = segs.x1.data() + first;
  const T* y1 = segs.y1.data() + first;
  const T* x2 = segs.x2.data() + first;
  const T* y2 = segs.y2.data() + first;
  const T* ang = segs.angle.data() + first;
  // Side values are whole numbers: d <= -pd is d < 1 - pd, and d >= pd is
  // d > pd - 1, comparisons the vector units make in one step. The line's
  // constant is moved to the other side of each comparison, and an end is
  // below or above exactly when the lower or the higher of the two is
  // (every value exact). Each mask is all ones (-1) or 0, as the
  // comparisons give it, and is subtracted.
  const T a = line.a, b = line.b, below = 1 - line.pd - line.c, above = line.pd - 1 - line.c;
  Mask right = 0, splits = 0;
  for (int32_t k = 0; k < count; ++k) {
    const T e1 = a * x1[k] + b * y1[k];
    const T e2 = a * x2[k] + b * y2[k];
    const T lower = e1 < e2 ? e1 : e2;
    const T higher = e1 < e2 ? e2 : e1;
    const Mask low = -static_cast<Mask>(lower < below);
    const Mask high = -static_cast<Mask>(higher > above);
    const Mask same = -static_cast<Mask>(ang[k] == angle);
    right -= (low | same) & ~high;
    splits -= low & high;
  }
  c.right += right;
  c.splits += splits;
  c.left += count - right - splits;
}

// Counts a candidate of nonzero length against all n gathered segs, giving
// up (false) once it has `limit` splits or once, at `index` in the run, it
// can no longer beat `best`.
template <class T>
inline bool count_chunks(const SegArrays<T>& segs, int32_t n, const Line<T>& line, T angle, int64_t limit,
                         const Best& best, int32_t index, Counts& c) {
  c = Counts{};
  for (int32_t first = 0, chunk = kFirstChunk; first < n; first += chunk, chunk = std::min(2 * chunk, kChunk)) {
    const int32_t count = std::min(chunk, n - first);
    count_segs(segs, line, angle, first, count, c);
    if (c.splits >= limit) return false;
    const int64_t rest = n - first - count;
    if (rest > 0 && best.beyond_reach(c.right, c.left, c.splits, rest, index)) return false;
  }
  return true;
}

KERNEL(bool, count_local, (const SegArrays<int32_t>& segs, int32_t n, const Line<int32_t>& line, int32_t angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, n, line, angle, limit, best, index, c), count_chunks)

KERNEL(bool, count_wide, (const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, n, line, angle, limit, best, index, c), count_chunks)

// Counts a candidate of nonzero length against a grouped run, giving up as
// count_chunks does. The loose segs are classified one by one; a group
// whose box lies wholly at d <= -pd has every endpoint there, so all its
// segs go right, and one wholly at d >= pd has them all on the left: the
// side value is linear, so over a box it is least and greatest at corners,
// and the corner that gives each is known from the signs of a and b. A
// first pass over the boxes only counts those segs (a loop that
// vectorises); a candidate that cannot win even so stops there, and only
// for the others are the groups whose boxes reach the band -pd < d < pd
// classified seg by seg.
template <class T>
KERNEL_INLINE bool count_groups(const SegArrays<T>& segs, const GroupBoxes<T>& boxes, int32_t loose, int32_t n,
                         const Line<T>& line, T angle, int64_t limit, const Best& best, int32_t index, Counts& c) {
  using Mask = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
  c = Counts{};
  for (int32_t first = 0, chunk = kFirstChunk; first < loose; first += chunk, chunk = std::min(2 * chunk, kChunk)) {
    const int32_t count = std::min(chunk, loose - first);
    count_segs(segs, line, angle, first, count, c);
    if (c.splits >= limit) return false;
    if (best.beyond_reach(c.right, c.left, c.splits, n - first - count, index)) return false;
  }
  const T a = line.a, b = line.b, cc = line.c, pd = line.pd, npd = -line.pd;
  const T* x_least = a >= 0 ? boxes.xlo.data() : boxes.xhi.data();
  const T* x_most = a >= 0 ? boxes.xhi.data() : boxes.xlo.data();
  const T* y_least = b >= 0 ? boxes.ylo.data() : boxes.yhi.data();
  const T* y_most = b >= 0 ? boxes.yhi.data() : boxes.ylo.data();
  const T* size = boxes.size.data();
  const int32_t groups = static_cast<int32_t>(boxes.size.size());
  Mask right = 0, left = 0;
  for (int32_t k = 0; k < groups; ++k) {
    const T least = a * x_least[k] + b * y_least[k] + cc;
    const T most = a * x_most[k] + b * y_most[k] + cc;
    const Mask all_right = most <= npd;
    const Mask all_left = least >= pd;
    const Mask segs_in = static_cast<Mask>(size[k]);
    right += segs_in & -all_right;
    left += segs_in & -all_left;
  }
  c.right += right;
  c.left += left;
  int64_t rest = n - loose - static_cast<int64_t>(right) - static_cast<int64_t>(left);
  for (int32_t k = 0; k < groups && rest > 0; ++k) {
    const T least = a * x_least[k] + b * y_least[k] + cc;
    const T most = a * x_most[k] + b * y_most[k] + cc;
    if (most <= npd || least >= pd) continue;
    if (best.beyond_reach(c.right, c.left, c.splits, rest, index)) return false;
    const int32_t count = static_cast<int32_t>(size[k]);
    count_segs(segs, line, angle, loose + k * kGroup, count, c);
    if (c.splits >= limit) return false;
    rest -= count;
  }
  return true;
}

KERNEL(bool, count_groups_local, (const SegArrays<int32_t>& segs, const GroupBoxes<int32_t>& boxes, int32_t loose, int32_t n, const Line<int32_t>& line, int32_t angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, boxes, loose, n, line, angle, limit, best, index, c), count_groups)

KERNEL(bool, count_groups_wide, (const SegArrays<double>& segs, const GroupBoxes<double>& boxes, int32_t loose, int32_t n, const Line<double>& line, double angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, boxes, loose, n, line, angle, limit, best, index, c), count_groups)

// Counts every candidate of a small run against every seg into `counts`.
// The padding, copies of seg 0, is counted with the rest and taken back.
template <class T>
inline void count_every(const SegArrays<T>& segs, const Line<T>* lines, int32_t n, Counts* counts) {
  const int32_t room = static_cast<int32_t>(segs.x1.size());
  for (int32_t i = 0; i < n; ++i) {
    counts[i] = Counts{};
    if (lines[i].pd == 0) continue;
    const T angle = segs.angle[static_cast<size_t>(i)];
    count_segs(segs, lines[i], angle, 0, room, counts[i]);
    Counts first;
    count_segs(segs, lines[i], angle, 0, 1, first);
    counts[i].right -= (room - n) * first.right;
    counts[i].left -= (room - n) * first.left;
    counts[i].splits -= (room - n) * first.splits;
  }
}

KERNEL(void, count_every_local, (const SegArrays<int32_t>& segs, const Line<int32_t>* lines, int32_t n, Counts* counts),
       (segs, lines, n, counts), count_every)

KERNEL(void, count_every_wide, (const SegArrays<double>& segs, const Line<double>* lines, int32_t n, Counts* counts),
       (segs, lines, n, counts), count_every)

// Whether every gathered seg lies on side 0 of a line of nonzero length;
// stops at the first chunk that has one that does not.
template <class T>
inline bool all_right(const SegArrays<T>& segs, int32_t n, const Line<T>& line, T angle) {
  for (int32_t first = 0; first < n; first += kChunk) {
    const int32_t count = std::min(kChunk, n - first);
    Counts c;
    count_segs(segs, line, angle, first, count, c);
    if (c.right != count) return false;
  }
  return true;
}

KERNEL(bool, all_right_local_clones, (const SegArrays<int32_t>& segs, int32_t n, const Line<int32_t>& line, int32_t angle),
       (segs, n, line, angle), all_right)

KERNEL(bool, all_right_wide_clones, (const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle),
       (segs, n, line, angle), all_right)

// Whether a gathered seg is a near miss of a line of nonzero length
// (nodes_near_miss), over all n segs without a branch.
template <class T>
inline bool any_near_miss(const SegArrays<T>& segs, int32_t n, const Line<T>& line, T angle) {
  using Mask = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
  const T* x1 = segs.x1.data();
  const T* y1 = segs.y1.data();
  const T* x2 = segs.x2.data();
  const T* y2 = segs.y2.data();
  const T* ang = segs.angle.data();
  const T a = line.a, b = line.b, c = line.c, pd = line.pd;
  Mask any = 0;
  for (int32_t k = 0; k < n; ++k) {
    const T d1 = a * x1[k] + b * y1[k] + c;
    const T d2 = a * x2[k] + b * y2[k] + c;
    any |= nodes_near_miss(d1, d2, pd, static_cast<Mask>(ang[k] == angle));
  }
  return any != 0;
}

KERNEL(bool, any_near_miss_local, (const SegArrays<int32_t>& segs, int32_t n, const Line<int32_t>& line, int32_t angle),
       (segs, n, line, angle), any_near_miss)

KERNEL(bool, any_near_miss_wide, (const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle),
       (segs, n, line, angle), any_near_miss)

}  // namespace

bool near_miss_gathered(const NodesSearch& g, int32_t i) {
  const size_t at = static_cast<size_t>(i);
  if (g.start[at].x == g.end[at].x || g.start[at].y == g.end[at].y) return false;  // nodes_axis_aligned
  const int64_t pd = g.length[at];
  if (g.local) return any_near_miss_local(g.local_segs, g.n, local_line(g, at, pd), g.angle[at]);
  return any_near_miss_wide(g.wide_segs, g.n, wide_line(g, at, pd), g.angle[at]);
}

bool count_one(const NodesSearch& g, int32_t i, int64_t limit, const Best& best, Counts& c) {
  const size_t at = static_cast<size_t>(i);
  const int64_t pd = g.length[at];
  if (pd == 0) {
    // A zero-length candidate: every seg lies along it, decided by its angle.
    c = Counts{};
    for (const uint16_t angle : g.angle) (angle == g.angle[at] ? c.right : c.left) += 1;
    return true;
  }
  if (g.grouped) {
    if (g.local) {
      return count_groups_local(g.local_segs, g.local_groups, g.loose, g.n, local_line(g, at, pd), g.angle[at], limit,
                                best, i, c);
    }
    return count_groups_wide(g.wide_segs, g.wide_groups, g.loose, g.n, wide_line(g, at, pd), g.angle[at], limit, best,
                             i, c);
  }
  if (g.local) return count_local(g.local_segs, g.n, local_line(g, at, pd), g.angle[at], limit, best, i, c);
  return count_wide(g.wide_segs, g.n, wide_line(g, at, pd), g.angle[at], limit, best, i, c);
}

void count_small(NodesSearch& g) {
  const size_t n = static_cast<size_t>(g.n);
  g.counts.resize(n);
  if (g.local) {
    g.local_lines.resize(n);
    for (size_t i = 0; i < n; ++i) g.local_lines[i] = local_line(g, i, g.length[i]);
    count_every_local(g.local_segs, g.local_lines.data(), g.n, g.counts.data());
  } else {
    g.wide_lines.resize(n);
    for (size_t i = 0; i < n; ++i) g.wide_lines[i] = wide_line(g, i, g.length[i]);
    count_every_wide(g.wide_segs, g.wide_lines.data(), g.n, g.counts.data());
  }
  for (size_t i = 0; i < n; ++i) {
    if (g.length[i] != 0) continue;
    for (const uint16_t angle : g.angle) (angle == g.angle[i] ? g.counts[i].right : g.counts[i].left) += 1;
  }
}

bool all_right_local(const SegArrays<int32_t>& segs, int32_t n, const Line<int32_t>& line, int32_t angle) {
  return all_right_local_clones(segs, n, line, angle);
}

bool all_right_wide(const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle) {
  return all_right_wide_clones(segs, n, line, angle);
}

}  // namespace nodes_search
