#include "nodes/encode/extended.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/lump_writer.h"
#include "nodes/encode/vanilla.h"

namespace {

constexpr uint32_t kSubsectorBit = 0x80000000u;
constexpr int kZlibLevel = 6;  // fixed: the same bytes on every platform and zlib build

// Bytes per record of the NODES lump after its signature.
constexpr size_t kVertexBytes = 8;    // fixed x, fixed y
constexpr size_t kSubsectorBytes = 4;  // seg count
constexpr size_t kSegBytes = 11;       // v1, v2, linedef, side
constexpr size_t kNodeBytes = 32;      // x, y, dx, dy, two boxes, two u32 children

int16_t field(int32_t v) { return static_cast<int16_t>(v); }  // the low 16 bits, as a signed field holds them

uint32_t child_field(const NodesChild& child) {
  const uint32_t number = static_cast<uint32_t>(child.index);
  return child.subsector ? (kSubsectorBit | number) : number;
}

void put_box(LumpWriter& out, const NodesBox& b) {
  for (const int32_t v : {b.top, b.bottom, b.left, b.right}) out.s16(field(v));
}

// The box of the exact places of seg ends below a node's child. The split
// vertices the format carries are exact, so a box edge is the floor of the
// least and the ceiling of the greatest coordinate: a box of the rounded
// vertices can miss an exact place by up to a unit. A child without segs
// keeps the inverted box.
struct ExactBox {
  int64_t top = -32768;
  int64_t bottom = 32767;
  int64_t left = 32767;
  int64_t right = -32768;
  void add_fixed(int64_t fx, int64_t fy) {
    left = std::min(left, fx >> 16);  // floor, for either sign
    bottom = std::min(bottom, fy >> 16);
    right = std::max(right, (fx + 0xFFFF) >> 16);  // ceiling
    top = std::max(top, (fy + 0xFFFF) >> 16);
  }
  void add(const ExactBox& b) {
    top = std::max(top, b.top);
    bottom = std::min(bottom, b.bottom);
    left = std::min(left, b.left);
    right = std::max(right, b.right);
  }
  NodesBox box() const {
    return NodesBox{static_cast<int32_t>(top), static_cast<int32_t>(bottom), static_cast<int32_t>(left),
                    static_cast<int32_t>(right)};
  }
};

// The right and left boxes of every node from the exact places of the seg
// ends below it; the tree lists every child node before its parent.
std::vector<std::pair<NodesBox, NodesBox>> exact_boxes(const NodesTree& tree) {
  const size_t own = static_cast<size_t>(tree.counts.kept_vertices);
  auto add_vertex = [&](ExactBox& b, int32_t v) {
    const size_t i = static_cast<size_t>(v);
    if (i < own) {
      b.add_fixed(int64_t{tree.vertices[i].x} * 65536, int64_t{tree.vertices[i].y} * 65536);
    } else {
      b.add_fixed(tree.split_points[i - own].x, tree.split_points[i - own].y);
    }
  };
  std::vector<ExactBox> below(tree.nodes.size());  // both children of a node together
  std::vector<std::pair<NodesBox, NodesBox>> boxes(tree.nodes.size());
  auto child_box = [&](const NodesChild& child) {
    ExactBox b;
    if (!child.subsector) return below[static_cast<size_t>(child.index)];
    const NodesSubsector& s = tree.subsectors[static_cast<size_t>(child.index)];
    for (int32_t k = s.first_seg; k < s.first_seg + s.seg_count; ++k) {
      add_vertex(b, tree.segs[static_cast<size_t>(k)].v1);
      add_vertex(b, tree.segs[static_cast<size_t>(k)].v2);
    }
    return b;
  };
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const ExactBox right = child_box(tree.nodes[i].right);
    const ExactBox left = child_box(tree.nodes[i].left);
    below[i] = right;
    below[i].add(left);
    boxes[i] = {right.box(), left.box()};
  }
  return boxes;
}

NodesEncoded refused(std::string reason) {
  NodesEncoded encoded;
  encoded.error.reason = std::move(reason);
  encoded.error.after_build = true;
  return encoded;
}

// Everything of NODES behind the signature.
std::vector<uint8_t> tree_body(const NodesTree& tree) {
  const size_t own = static_cast<size_t>(tree.counts.kept_vertices);
  const size_t added = tree.vertices.size() - own;
  LumpWriter out(8 + added * kVertexBytes + 4 + tree.subsectors.size() * kSubsectorBytes + 4 +
                 tree.segs.size() * kSegBytes + 4 + tree.nodes.size() * kNodeBytes);
  out.u32(static_cast<uint32_t>(own));
  out.u32(static_cast<uint32_t>(added));
  for (size_t k = 0; k < added; ++k) {
    out.s32(tree.split_points[k].x);
    out.s32(tree.split_points[k].y);
  }
  out.u32(static_cast<uint32_t>(tree.subsectors.size()));
  for (const NodesSubsector& s : tree.subsectors) out.u32(static_cast<uint32_t>(s.seg_count));
  out.u32(static_cast<uint32_t>(tree.segs.size()));
  for (const NodesSeg& s : tree.segs) {
    out.u32(static_cast<uint32_t>(s.v1));
    out.u32(static_cast<uint32_t>(s.v2));
    out.u16(static_cast<uint16_t>(s.linedef));
    out.u8(static_cast<uint8_t>(s.side));
  }
  out.u32(static_cast<uint32_t>(tree.nodes.size()));
  const std::vector<std::pair<NodesBox, NodesBox>> boxes = exact_boxes(tree);
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const NodesNode& n = tree.nodes[i];
    int16_t dx = 0;
    int16_t dy = 0;
    vanilla_written_direction(n, &dx, &dy);
    for (const int16_t v : {field(n.x), field(n.y), dx, dy}) out.s16(v);
    put_box(out, boxes[i].first);
    put_box(out, boxes[i].second);
    out.u32(child_field(n.right));
    out.u32(child_field(n.left));
  }
  return out.take();
}

}  // namespace

NodesLimits extended_limits() { return NodesLimits{}; }

NodesEncoded extended_encode(const NodesTree& tree, ExtendedForm form) {
  for (const NodesSeg& s : tree.segs) {
    if (s.linedef >= kExtendedMostLines) {
      return refused("a seg lies on linedef " + std::to_string(s.linedef) + "; a seg names at most linedef " +
                     std::to_string(kExtendedMostLines - 1));
    }
  }
  if (std::string misfit = vanilla_direction_misfit(tree); !misfit.empty()) return refused(std::move(misfit));
  NodesEncoded encoded;
  const size_t own = static_cast<size_t>(tree.counts.kept_vertices);
  LumpWriter vertexes(own * 4);
  for (size_t i = 0; i < own; ++i) {
    vertexes.s16(field(tree.vertices[i].x));
    vertexes.s16(field(tree.vertices[i].y));
  }
  std::vector<uint8_t> body = tree_body(tree);
  std::vector<uint8_t> nodes(4);
  std::memcpy(nodes.data(), form == ExtendedForm::kPlain ? "XNOD" : "ZNOD", 4);
  if (form == ExtendedForm::kPlain) {
    nodes.insert(nodes.end(), body.begin(), body.end());
  } else {
    uLongf size = compressBound(static_cast<uLong>(body.size()));
    nodes.resize(4 + size);
    if (compress2(nodes.data() + 4, &size, body.data(), static_cast<uLong>(body.size()), kZlibLevel) != Z_OK) {
      return refused("zlib could not compress the " + std::to_string(body.size()) + "-byte node lump");
    }
    nodes.resize(4 + size);
  }
  encoded.ok = true;
  encoded.lumps.push_back(NamedLump{"VERTEXES", vertexes.take()});
  encoded.lumps.push_back(NamedLump{"SEGS", {}});
  encoded.lumps.push_back(NamedLump{"SSECTORS", {}});
  encoded.lumps.push_back(NamedLump{"NODES", std::move(nodes)});
  return encoded;
}
