// The fast search's classification kernels: every candidate's line against
// the gathered segs in tight loops without branches, which vectorise,
// seg by seg, group by group, or every candidate of a small run at once;
// search.cpp argues why their counts are the plain search's.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "nodes/internal.h"
#include "nodes/search.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

// The classification loops are compiled twice: for the baseline processor
// and for processors with 256-bit vectors (AVX2), each form in a namespace
// of its own, the second with the compiler told that the processor has
// AVX2. Each call takes the second where the processor has it, as the
// processor said when the program started (the compiler's own check, which
// also asks whether the system keeps the wide registers). Both compute the
// same exact values (AVX2 brings no fused multiply-add), so the answer does
// not depend on it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KERNELS_TWICE 1
namespace {
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
}  // namespace
#define KERNEL(result, name, params, args, body)                                             \
  namespace avx2 {                                                                           \
  __attribute__((target("avx2"))) result name params { return body args; }                   \
  }                                                                                          \
  namespace base {                                                                           \
  result name params { return body args; }                                                   \
  }                                                                                          \
  result name params { return kHasAvx2 ? avx2::name args : base::name args; }
#else
#define KERNELS_TWICE 0
#define KERNEL(result, name, params, args, body) \
  result name params { return base::body args; }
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

namespace base {
#define KERNELS_AVX2 0
#include "nodes/search_kernels.inc"
#undef KERNELS_AVX2
}  // namespace base

#if KERNELS_TWICE
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#define KERNELS_AVX2 1
#include "nodes/search_kernels.inc"
#undef KERNELS_AVX2
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

KERNEL(bool, count_local, (const PackedSegs& segs, int32_t n, const Line<int32_t>& line, int32_t angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, n, line, angle, limit, best, index, c), count_chunks)

KERNEL(bool, count_wide, (const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, n, line, angle, limit, best, index, c), count_chunks)

KERNEL(bool, count_groups_local, (const PackedSegs& segs, const GroupBoxes<int32_t>& boxes, int32_t loose, int32_t n, const Line<int32_t>& line, int32_t angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, boxes, loose, n, line, angle, limit, best, index, c), count_groups)

KERNEL(bool, count_groups_wide, (const SegArrays<double>& segs, const GroupBoxes<double>& boxes, int32_t loose, int32_t n, const Line<double>& line, double angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, boxes, loose, n, line, angle, limit, best, index, c), count_groups)

KERNEL(void, count_every_local, (const PackedSegs& segs, const Line<int32_t>* lines, int32_t n, Counts* counts),
       (segs, lines, n, counts), count_every)

KERNEL(void, count_every_wide, (const SegArrays<double>& segs, const Line<double>* lines, int32_t n, Counts* counts),
       (segs, lines, n, counts), count_every)

KERNEL(bool, all_right_local_clones, (const PackedSegs& segs, int32_t n, const Line<int32_t>& line, int32_t angle),
       (segs, n, line, angle), all_right)

KERNEL(bool, all_right_wide_clones, (const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle),
       (segs, n, line, angle), all_right)

KERNEL(bool, any_near_miss_local, (const PackedSegs& segs, int32_t n, const Line<int32_t>& line, int32_t angle),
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
  g.counted = true;
}

bool all_right_local(const PackedSegs& segs, int32_t n, const Line<int32_t>& line, int32_t angle) {
  return all_right_local_clones(segs, n, line, angle);
}

bool all_right_wide(const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle) {
  return all_right_wide_clones(segs, n, line, angle);
}

}  // namespace nodes_search
