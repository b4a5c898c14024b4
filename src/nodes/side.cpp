// The geometry against a partition line: which side of it a seg lies on,
// and where a crossing seg is cut.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nodes/nodes.h"

namespace {

constexpr int32_t kMaxVertices = 32768;  // vertex indices are signed 16-bit

// The remembered partition line. The key is the pair of vertex indices: a
// vertex record never changes once written, so an index names one record
// for the whole build. The cache is emptied at the start of every build and
// whenever the vertex array moves.
int32_t lpf = -1;  // start vertex of the remembered partition, -1 for none
int32_t lpt = -1;  // its end vertex
int32_t A = 0;
int32_t B = 0;
int32_t C = 0;
int32_t pd = 0;  // floor of the line's length

// Indexed by (1 - s_start) * 3 + (1 - s_end); -2 marks a seg lying along
// the line, decided by its angle.
constexpr int32_t rightleft[9] = {1, 1, -1, 1, -2, 0, -1, 0, 0};

// The largest integer whose square does not exceed q (q >= 0). The double
// square root is only a first guess; the integer checks make it exact.
int64_t floor_sqrt(int64_t q) {
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(q)));
  while (r > 0 && r * r > q) --r;
  while ((r + 1) * (r + 1) <= q) ++r;
  return r;
}

// The endpoint class of a side value: +1 left, -1 right, 0 within a unit.
int32_t endpoint_class(int64_t d, int64_t length) {
  return static_cast<int32_t>(d >= length) - static_cast<int32_t>(d <= -length);
}

const Vertex& vertex_at(int16_t index) { return ninfo.vertices[static_cast<size_t>(index)]; }

// Rounds to the nearest integer, halves away from zero. Values outside the
// 16-bit range only come from segs that do not cross the line; they are
// held at the range's ends.
int16_t round_coordinate(double v) {
  v = std::clamp(v, -32768.0, 32767.0);
  if (v > 0) return static_cast<int16_t>(static_cast<int32_t>(v + 0.5));
  if (v < 0) return static_cast<int16_t>(static_cast<int32_t>(v - 0.5));
  return 0;
}

// The coefficients of the directed line from p1 to p2, exact.
struct LineCoefficients {
  int64_t a;
  int64_t b;
  int64_t c;
  int64_t side(const Vertex& q) const { return a * q.x + b * q.y + c; }
};

LineCoefficients line_through(const Vertex& p1, const Vertex& p2) {
  return LineCoefficients{int64_t{p1.y} - p2.y, int64_t{p2.x} - p1.x,
                          int64_t{p2.y} * p1.x - int64_t{p2.x} * p1.y};
}

}  // namespace

void nodes_side_reset() {
  lpf = -1;
  lpt = -1;
  A = B = C = pd = 0;
}

int nodes_select_side(const WorkSeg* partition, const WorkSeg* seg) {
  if (partition->v1 != lpf || partition->v2 != lpt) {
    const LineCoefficients line = line_through(vertex_at(partition->v1), vertex_at(partition->v2));
    // |A|, |B| < 2^17 and |C| < 2^31: each fits its 32-bit static.
    A = static_cast<int32_t>(line.a);
    B = static_cast<int32_t>(line.b);
    C = static_cast<int32_t>(line.c);
    pd = static_cast<int32_t>(floor_sqrt(line.a * line.a + line.b * line.b));
    lpf = partition->v1;
    lpt = partition->v2;
  }
  const Vertex& s1 = vertex_at(seg->v1);
  const Vertex& s2 = vertex_at(seg->v2);
  const int64_t d1 = int64_t{A} * s1.x + int64_t{B} * s1.y + C;
  const int64_t d2 = int64_t{A} * s2.x + int64_t{B} * s2.y + C;
  const int32_t r = rightleft[(1 - endpoint_class(d1, pd)) * 3 + (1 - endpoint_class(d2, pd))];
  if (r == -2) return partition->angle == seg->angle ? 0 : 1;
  return r;
}

Vertex nodes_split_point(const WorkSeg* partition, const WorkSeg* seg) {
  const LineCoefficients p = line_through(vertex_at(partition->v1), vertex_at(partition->v2));
  const LineCoefficients s = line_through(vertex_at(seg->v1), vertex_at(seg->v2));
  // Each product and difference is an exact integer below 2^50; only the
  // two quotients are taken in floating point.
  const int64_t det = p.b * s.a - p.a * s.b;
  if (det == 0) return vertex_at(seg->v1);  // parallel lines never cross
  const double x = static_cast<double>(p.c * s.b - p.b * s.c) / static_cast<double>(det);
  const double y = static_cast<double>(p.a * s.c - p.c * s.a) / static_cast<double>(det);
  return Vertex{round_coordinate(x), round_coordinate(y)};
}

int nodes_split_degenerate(const WorkSeg* partition, const WorkSeg* seg) {
  const Vertex n = nodes_split_point(partition, seg);
  const Vertex& s1 = vertex_at(seg->v1);
  const Vertex& s2 = vertex_at(seg->v2);
  return (n.x == s1.x && n.y == s1.y) || (n.x == s2.x && n.y == s2.y) ? 1 : 0;
}

void nodes_split_seg(const WorkSeg* partition, const WorkSeg* seg, WorkSeg** right_piece,
                     WorkSeg** left_piece) {
  *right_piece = nullptr;
  *left_piece = nullptr;
  if (ninfo.vertex_count >= kMaxVertices) {
    ninfo.vertex_overflow = true;
    return;
  }
  const Vertex n = nodes_split_point(partition, seg);
  if (static_cast<size_t>(ninfo.vertex_count) >= ninfo.vertices.size()) {
    const size_t room = std::clamp<size_t>(ninfo.vertices.size() * 2, static_cast<size_t>(ninfo.vertex_count) + 1,
                                           static_cast<size_t>(kMaxVertices));
    ninfo.vertices.resize(room);  // the records move: forget the remembered line
    nodes_side_reset();
  }
  const int16_t index = static_cast<int16_t>(ninfo.vertex_count);
  ninfo.vertices[static_cast<size_t>(index)] = n;
  ++ninfo.vertex_count;

  const Vertex s1 = vertex_at(seg->v1);
  const Vertex s2 = vertex_at(seg->v2);
  const LineCoefficients line = line_through(vertex_at(partition->v1), vertex_at(partition->v2));
  const bool start_on_right = seg->side == 0 ? line.side(s1) < 0 : line.side(s2) >= 0;

  const int64_t dx = int64_t{s1.x} - n.x;
  const int64_t dy = int64_t{s1.y} - n.y;
  // Below 32768 + 92682 in magnitude: the truncation fits, and the 16-bit
  // field keeps the low bits as it stores them.
  const int32_t moved = static_cast<int32_t>(seg->offset + std::sqrt(static_cast<double>(dx * dx + dy * dy)));
  const int16_t new_offset = static_cast<int16_t>(static_cast<uint16_t>(moved));

  WorkSeg* right = nodes_new_seg();
  WorkSeg* left = nodes_new_seg();
  nodes_copy_seg_fields(right, seg);
  nodes_copy_seg_fields(left, seg);
  WorkSeg* from_start = start_on_right ? right : left;  // keeps the seg's start and offset
  WorkSeg* from_new = start_on_right ? left : right;    // begins at the new vertex
  from_start->v2 = index;
  from_new->v1 = index;
  from_new->offset = new_offset;
  *right_piece = right;
  *left_piece = left;
}
