#include "nodes/encode/vanilla.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/lump_writer.h"

namespace {

// The records of the four lumps, as the file holds them.
struct VanillaVertex {
  int16_t x;
  int16_t y;
};

struct VanillaSeg {
  int16_t v1;
  int16_t v2;
  uint16_t angle;
  int16_t linedef;
  int16_t side;
  int16_t offset;
};

struct VanillaSubsector {
  int16_t seg_count;
  uint16_t first_seg;
};

struct VanillaNode {
  int16_t x;
  int16_t y;
  int16_t dx;
  int16_t dy;
  int16_t right_box[4];  // top, bottom, left, right
  int16_t left_box[4];
  uint16_t right_child;  // node number, or kSubsectorBit | subsector number
  uint16_t left_child;
};

static_assert(sizeof(VanillaVertex) == 4);
static_assert(sizeof(VanillaSeg) == 12 && offsetof(VanillaSeg, offset) == 10);
static_assert(sizeof(VanillaSubsector) == 4);
static_assert(sizeof(VanillaNode) == 28 && offsetof(VanillaNode, left_box) == 16 &&
              offsetof(VanillaNode, right_child) == 24);

constexpr int64_t kMostSides = 32767;      // a subsector's seg count is signed 16-bit
constexpr int64_t kMostVertices = 32768;   // vertex numbers are signed 16-bit
constexpr int64_t kMostSubsectors = 32767;  // child fields keep 15 bits of number
constexpr int64_t kLastFirstSeg = 65535;    // first_seg is unsigned 16-bit
constexpr int64_t kMostLinedef = 32767;     // a seg's linedef field is signed 16-bit
constexpr uint16_t kSubsectorBit = 0x8000;

void put(LumpWriter& out, const VanillaVertex& r) {
  out.s16(r.x);
  out.s16(r.y);
}

void put(LumpWriter& out, const VanillaSeg& r) {
  out.s16(r.v1);
  out.s16(r.v2);
  out.u16(r.angle);
  out.s16(r.linedef);
  out.s16(r.side);
  out.s16(r.offset);
}

void put(LumpWriter& out, const VanillaSubsector& r) {
  out.s16(r.seg_count);
  out.u16(r.first_seg);
}

void put(LumpWriter& out, const VanillaNode& r) {
  for (const int16_t v : {r.x, r.y, r.dx, r.dy}) out.s16(v);
  for (const int16_t v : r.right_box) out.s16(v);
  for (const int16_t v : r.left_box) out.s16(v);
  out.u16(r.right_child);
  out.u16(r.left_child);
}

int16_t field(int32_t v) { return static_cast<int16_t>(v); }  // the low 16 bits, as a signed field holds them

uint16_t child_field(const NodesChild& child) {
  const uint16_t number = static_cast<uint16_t>(child.index);
  return child.subsector ? static_cast<uint16_t>(kSubsectorBit | number) : number;
}

void copy_box(int16_t* box, const NodesBox& b) {
  box[0] = field(b.top);
  box[1] = field(b.bottom);
  box[2] = field(b.left);
  box[3] = field(b.right);
}

// One lump of the records made from `items`, one record per item.
template <class Record, class Item, class MakeRecord>
NamedLump lump_of(const char* name, const std::vector<Item>& items, MakeRecord make_record) {
  LumpWriter out(items.size() * sizeof(Record));
  for (const Item& item : items) put(out, static_cast<Record>(make_record(item)));
  return NamedLump{name, out.take()};
}

// A node's direction as its 16-bit dx and dy fields can hold it. Both
// coordinates of a line's ends fit 16 bits, so its direction lies within
// +-65535: one beyond +-32767 is divided by the smallest common factor of
// dx and dy that brings both within the fields. The written line is the
// same line, pointing the same way, and an engine's side test, which
// multiplies by dx and dy, compares the same quantities scaled by that
// factor. False when no common factor does it.
}  // namespace

bool vanilla_written_direction(const NodesNode& n, int16_t* dx, int16_t* dy) {
  const auto fits = [](int64_t v) { return v >= -32768 && v <= 32767; };
  if (fits(n.dx) && fits(n.dy)) {
    *dx = static_cast<int16_t>(n.dx);
    *dy = static_cast<int16_t>(n.dy);
    return true;
  }
  const int64_t g = std::gcd(int64_t{n.dx}, int64_t{n.dy});
  for (int64_t k = 2; k <= g; ++k) {
    if (g % k != 0 || !fits(n.dx / k) || !fits(n.dy / k)) continue;
    *dx = static_cast<int16_t>(n.dx / k);
    *dy = static_cast<int16_t>(n.dy / k);
    return true;
  }
  return false;
}

namespace {

NodesEncoded refused(std::string reason) {
  NodesEncoded encoded;
  encoded.error.reason = std::move(reason);
  encoded.error.after_build = true;
  return encoded;
}

}  // namespace

NodesLimits vanilla_limits() { return NodesLimits{kMostSides, kMostVertices}; }

namespace {

// What the tree's fields need beyond what SSECTORS and NODES hold, or empty.
std::string encode_misfit(const NodesTree& tree) {
  const int64_t subsectors = static_cast<int64_t>(tree.subsectors.size());
  if (subsectors > kMostSubsectors) {
    return "the tree needs " + std::to_string(subsectors) + " subsectors; at most " +
           std::to_string(kMostSubsectors) + " fit";
  }
  // The subsectors start in ascending order: the last starts last.
  const int64_t last_first_seg = tree.subsectors.empty() ? 0 : tree.subsectors.back().first_seg;
  if (last_first_seg > kLastFirstSeg) {
    return "the last subsector would start at seg " + std::to_string(last_first_seg) + "; SEGS indices stop at " +
           std::to_string(kLastFirstSeg);
  }
  return vanilla_direction_misfit(tree);
}

}  // namespace

std::string vanilla_direction_misfit(const NodesTree& tree) {
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const NodesNode& n = tree.nodes[i];
    int16_t dx = 0;
    int16_t dy = 0;
    if (!vanilla_written_direction(n, &dx, &dy)) {
      return "node " + std::to_string(i) + " runs " + std::to_string(n.dx) + ", " + std::to_string(n.dy) +
             " from (" + std::to_string(n.x) + ", " + std::to_string(n.y) +
             "): no common factor brings its direction within 16 bits";
    }
  }
  return {};
}

std::string vanilla_misfit(const NodesTree& tree) {
  if (tree.counts.sides > kMostSides) {
    return "more than " + std::to_string(kMostSides) + " segs (" + std::to_string(tree.counts.sides) + ")";
  }
  const int64_t vertices = static_cast<int64_t>(tree.vertices.size());
  if (vertices > kMostVertices) {
    return "the splits need " + std::to_string(vertices) + " vertices; vertex indices stop at " +
           std::to_string(kMostVertices - 1);
  }
  for (const NodesSeg& s : tree.segs) {
    if (s.linedef > kMostLinedef) {
      return "a seg lies on linedef " + std::to_string(s.linedef) + "; a seg names at most linedef " +
             std::to_string(kMostLinedef);
    }
  }
  return encode_misfit(tree);
}

NodesEncoded vanilla_encode(const NodesTree& tree) {
  if (std::string misfit = encode_misfit(tree); !misfit.empty()) return refused(std::move(misfit));
  std::vector<std::array<int16_t, 2>> directions(tree.nodes.size());
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    vanilla_written_direction(tree.nodes[i], &directions[i][0], &directions[i][1]);
  }
  NodesEncoded encoded;
  encoded.ok = true;
  encoded.lumps.push_back(lump_of<VanillaVertex>("VERTEXES", tree.vertices, [](const BuildVertex& v) {
    return VanillaVertex{field(v.x), field(v.y)};
  }));
  encoded.lumps.push_back(lump_of<VanillaSeg>("SEGS", tree.segs, [](const NodesSeg& s) {
    return VanillaSeg{field(s.v1), field(s.v2), s.angle, field(static_cast<int32_t>(s.linedef)),
                      static_cast<int16_t>(s.side), s.offset};
  }));
  encoded.lumps.push_back(lump_of<VanillaSubsector>("SSECTORS", tree.subsectors, [](const NodesSubsector& s) {
    return VanillaSubsector{field(s.seg_count), static_cast<uint16_t>(s.first_seg)};
  }));
  size_t next_node = 0;
  encoded.lumps.push_back(lump_of<VanillaNode>("NODES", tree.nodes, [&](const NodesNode& n) {
    const std::array<int16_t, 2>& d = directions[next_node++];
    VanillaNode r{field(n.x), field(n.y), d[0], d[1], {}, {}, child_field(n.right), child_field(n.left)};
    copy_box(r.right_box, n.right_box);
    copy_box(r.left_box, n.left_box);
    return r;
  }));
  return encoded;
}
