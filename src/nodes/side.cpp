// The geometry against a partition line: which side of it a seg lies on,
// and where a crossing seg is cut.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nodes/internal.h"

namespace {

// The endpoint class of a side value: +1 left, -1 right, 0 within a unit.
int32_t endpoint_class(int64_t d, int64_t length) {
  return static_cast<int32_t>(d >= length) - static_cast<int32_t>(d <= -length);
}

// Rounds to the nearest integer, halves away from zero. Values outside the
// 16-bit range only come from segs that do not cross the line; they are
// held at the range's ends.
int16_t round_coordinate(double v) {
  v = std::clamp(v, -32768.0, 32767.0);
  if (v > 0) return static_cast<int16_t>(static_cast<int32_t>(v + 0.5));
  if (v < 0) return static_cast<int16_t>(static_cast<int32_t>(v - 0.5));
  return 0;
}

}  // namespace

void nodes_side_reset(NodesBuild& build) {
  build.lpf = -1;
  build.lpt = -1;
  build.A = build.B = build.C = build.pd = 0;
}

int nodes_select_side(NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg) {
  if (partition->v1 != build.lpf || partition->v2 != build.lpt) {
    const NodesLine line = nodes_line_through(nodes_vertex(build, partition->v1), nodes_vertex(build, partition->v2));
    // |A|, |B| < 2^17 and |C| < 2^31: each fits its 32 bits.
    build.A = static_cast<int32_t>(line.a);
    build.B = static_cast<int32_t>(line.b);
    build.C = static_cast<int32_t>(line.c);
    build.pd = static_cast<int32_t>(nodes_floor_sqrt(line.a * line.a + line.b * line.b));
    build.lpf = partition->v1;
    build.lpt = partition->v2;
  }
  const NodesLine line{build.A, build.B, build.C};
  const int64_t d1 = line.side(nodes_vertex(build, seg->v1));
  const int64_t d2 = line.side(nodes_vertex(build, seg->v2));
  const int32_t r =
      NodesBuild::rightleft[(1 - endpoint_class(d1, build.pd)) * 3 + (1 - endpoint_class(d2, build.pd))];
  if (r == -2) return partition->angle == seg->angle ? 0 : 1;
  return r;
}

namespace {

// Where the lines of the partition and the seg meet, as the fractions
// x_num / det and y_num / det (det 0 when they are parallel). Each product
// and difference is an exact integer below 2^50.
struct Meeting {
  int64_t x_num;
  int64_t y_num;
  int64_t det;
};

Meeting meeting_of(const NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg) {
  const NodesLine p = nodes_line_through(nodes_vertex(build, partition->v1), nodes_vertex(build, partition->v2));
  const NodesLine s = nodes_line_through(nodes_vertex(build, seg->v1), nodes_vertex(build, seg->v2));
  return Meeting{p.c * s.b - p.b * s.c, p.a * s.c - p.c * s.a, p.b * s.a - p.a * s.b};
}

// num / det in 16.16 fixed point, rounded half away from zero, held within
// the 16-bit range of map units like round_coordinate. Exact: the whole
// part and the remainder are taken apart, so no product passes 2^53.
// REQUIRES: det != 0.
int32_t fixed_coordinate(int64_t num, int64_t det) {
  constexpr int64_t kOne = 65536;
  const bool negative = (num < 0) != (det < 0);
  const int64_t n = num < 0 ? -num : num;
  const int64_t d = det < 0 ? -det : det;
  const int64_t whole = std::min<int64_t>(n / d, 32768);
  const int64_t fraction = whole == 32768 ? 0 : ((n % d) * kOne * 2 + d) / (2 * d);
  const int64_t magnitude = whole * kOne + fraction;
  return static_cast<int32_t>(negative ? std::max(-magnitude, -32768 * kOne) : std::min(magnitude, 32767 * kOne));
}

}  // namespace

NodesVertex nodes_split_point(const NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg) {
  // Only the two quotients are taken in floating point.
  const Meeting m = meeting_of(build, partition, seg);
  if (m.det == 0) return nodes_vertex(build, seg->v1);  // parallel lines never cross
  const double x = static_cast<double>(m.x_num) / static_cast<double>(m.det);
  const double y = static_cast<double>(m.y_num) / static_cast<double>(m.det);
  return NodesVertex{round_coordinate(x), round_coordinate(y)};
}

NodesFixedPoint nodes_split_fixed(const NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg) {
  const Meeting m = meeting_of(build, partition, seg);
  if (m.det == 0) {
    const NodesVertex& start = nodes_vertex(build, seg->v1);
    return NodesFixedPoint{start.x * 65536, start.y * 65536};
  }
  return NodesFixedPoint{fixed_coordinate(m.x_num, m.det), fixed_coordinate(m.y_num, m.det)};
}

bool nodes_split_degenerate(const NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg) {
  const NodesVertex n = nodes_split_point(build, partition, seg);
  const NodesVertex& s1 = nodes_vertex(build, seg->v1);
  const NodesVertex& s2 = nodes_vertex(build, seg->v2);
  return (n.x == s1.x && n.y == s1.y) || (n.x == s2.x && n.y == s2.y);
}

bool nodes_unit_or_more_beyond(const NodesVertex& p1, const NodesVertex& p2, const NodesVertex& q, bool on_left) {
  const NodesLine line = nodes_line_through(p1, p2);
  const int64_t d = line.side(q);
  if (on_left ? d <= 0 : d >= 0) return false;
  // |d| < 2^35: its square needs more than 64 bits.
  return static_cast<__int128>(d) * d >= static_cast<__int128>(line.a * line.a + line.b * line.b);
}

namespace {

// Whether a cut at q stays less than a unit beyond every line that bounds
// the node's region, and less than a unit from the node's own line.
bool cut_within_region(const NodesBuild& build, const BspNode* node, const NodesVertex& q) {
  const NodesVertex& p1 = nodes_vertex(build, node->partition_v1);
  const NodesVertex& p2 = nodes_vertex(build, node->partition_v2);
  if (nodes_unit_or_more_beyond(p1, p2, q, false) || nodes_unit_or_more_beyond(p1, p2, q, true)) return false;
  for (const BspNode* child = node; child->parent != nullptr; child = child->parent) {
    const BspNode* above = child->parent;
    if (nodes_unit_or_more_beyond(nodes_vertex(build, above->partition_v1), nodes_vertex(build, above->partition_v2), q,
                                  !child->on_left))
      return false;
  }
  return true;
}

int64_t floor_quotient(int64_t num, int64_t den) { return num / den - ((num % den != 0) && ((num < 0) != (den < 0))); }

}  // namespace

NodesVertex nodes_split_vertex(const NodesBuild& build, const BspNode* node, const WorkSeg* seg) {
  const NodesVertex rounded = nodes_split_point(build, node->partition, seg);
  if (cut_within_region(build, node, rounded)) return rounded;
  const NodesLine p = nodes_line_through(nodes_vertex(build, node->partition->v1), nodes_vertex(build, node->partition->v2));
  const NodesLine s = nodes_line_through(nodes_vertex(build, seg->v1), nodes_vertex(build, seg->v2));
  const int64_t det = p.b * s.a - p.a * s.b;
  if (det == 0) return rounded;
  // The other corner of the unit square around the meeting point, in x and
  // in y; the rounded value itself where the coordinate is a whole number.
  auto other = [det](int64_t num, int16_t near) {
    const int64_t below = floor_quotient(num, det);
    const int64_t chosen = below == near ? below + (num % det != 0) : below;
    return static_cast<int16_t>(std::clamp<int64_t>(chosen, -32768, 32767));
  };
  const int16_t x = other(p.c * s.b - p.b * s.c, rounded.x);
  const int16_t y = other(p.a * s.c - p.c * s.a, rounded.y);
  for (const NodesVertex corner : {NodesVertex{x, rounded.y}, NodesVertex{rounded.x, y}, NodesVertex{x, y}})
    if (cut_within_region(build, node, corner)) return corner;
  return rounded;
}

void nodes_split_seg(NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg, WorkSeg** right_piece,
                     WorkSeg** left_piece, const BspNode* node) {
  NodesInfo& ninfo = build.ninfo;
  *right_piece = nullptr;
  *left_piece = nullptr;
  if (ninfo.vertex_count >= build.limits.vertices) {
    ninfo.vertex_overflow = true;
    return;
  }
  const NodesVertex n =
      node != nullptr ? nodes_split_vertex(build, node, seg) : nodes_split_point(build, partition, seg);
  if (static_cast<size_t>(ninfo.vertex_count) >= ninfo.vertices.size()) {
    const size_t room = std::clamp<size_t>(ninfo.vertices.size() * 2, static_cast<size_t>(ninfo.vertex_count) + 1,
                                           static_cast<size_t>(build.limits.vertices));
    ninfo.vertices.resize(room);  // the records move: forget the remembered line
    nodes_side_reset(build);
  }
  const int32_t index = ninfo.vertex_count;
  ninfo.vertices[static_cast<size_t>(index)] = n;
  ninfo.split_points.push_back(nodes_split_fixed(build, partition, seg));
  ++ninfo.vertex_count;

  const NodesVertex s1 = nodes_vertex(build, seg->v1);
  const NodesVertex s2 = nodes_vertex(build, seg->v2);
  const NodesLine line = nodes_line_through(nodes_vertex(build, partition->v1), nodes_vertex(build, partition->v2));
  const bool start_on_right = seg->side == 0 ? line.side(s1) < 0 : line.side(s2) >= 0;

  const int64_t dx = int64_t{s1.x} - n.x;
  const int64_t dy = int64_t{s1.y} - n.y;
  // Below 32768 + 92682 in magnitude: the truncation fits, and the 16-bit
  // field keeps the low bits as it stores them.
  const int32_t moved = static_cast<int32_t>(seg->offset + std::sqrt(static_cast<double>(dx * dx + dy * dy)));
  const int16_t new_offset = static_cast<int16_t>(static_cast<uint16_t>(moved));

  WorkSeg* right = nodes_new_seg(build);
  WorkSeg* left = nodes_new_seg(build);
  static_cast<NodesSeg&>(*right) = *seg;  // the seg fields; the links stay null
  static_cast<NodesSeg&>(*left) = *seg;
  WorkSeg* from_start = start_on_right ? right : left;  // keeps the seg's start and offset
  WorkSeg* from_new = start_on_right ? left : right;    // begins at the new vertex
  from_start->v2 = index;
  from_new->v1 = index;
  from_new->offset = new_offset;
  *right_piece = right;
  *left_piece = left;
}
