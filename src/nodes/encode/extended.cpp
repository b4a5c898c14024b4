#include "nodes/encode/extended.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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
  for (const NodesNode& n : tree.nodes) {
    int16_t dx = 0;
    int16_t dy = 0;
    vanilla_written_direction(n, &dx, &dy);
    for (const int16_t v : {field(n.x), field(n.y), dx, dy}) out.s16(v);
    put_box(out, n.right_box);
    put_box(out, n.left_box);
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
