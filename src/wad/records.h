// The on-disk records of a WAD file and of a Doom-format level's lumps.
// Each structure mirrors the file byte for byte (16-bit fields, 8-byte
// names, no padding); the static_asserts pin every size and the offsets
// that matter. Values in memory are in host order; conversion happens only
// at the fixed points: the header and directory reads and writes
// (wad/wad.cpp) and the Doom codec's records (formats/doom.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

struct WadHeader {
  char id[4];          // "IWAD" or "PWAD"
  int32_t lump_count;  // number of directory entries
  int32_t dir_offset;  // file offset of the directory
};

struct DirEntry {
  int32_t offset;  // file offset of the lump's data
  int32_t size;    // length of the lump's data in bytes
  char name[8];    // not necessarily NUL-terminated
};

struct Thing {
  uint16_t x;
  uint16_t y;
  int16_t angle;  // signed decimal in a patch file
  uint16_t type;
  uint16_t flags;
};

struct LineDef {
  int16_t v1;  // start vertex index
  int16_t v2;  // end vertex index
  uint16_t flags;
  uint16_t special;
  uint16_t tag;
  uint16_t right_side;
  int16_t left_side;  // -1 when the line has only one side
};

struct SideDef {
  uint16_t x_offset;
  uint16_t y_offset;
  char upper_texture[8];
  char lower_texture[8];
  char middle_texture[8];
  uint16_t sector;
};

struct Vertex {
  int16_t x;
  int16_t y;
};

struct Seg {
  int16_t v1;
  int16_t v2;
  uint16_t angle;  // binary angle, 65536 to the turn
  int16_t linedef;
  int16_t side;    // 0 along the linedef, 1 against it
  int16_t offset;  // distance from the start of this side of the linedef
};

struct SSector {
  int16_t seg_count;
  uint16_t first_seg;
};

// Box order inside a Node: ymax, ymin, xmin, xmax.
enum BoxIndex { kBoxTop = 0, kBoxBottom = 1, kBoxLeft = 2, kBoxRight = 3 };

struct Node {
  int16_t x;
  int16_t y;
  int16_t dx;
  int16_t dy;
  int16_t right_box[4];
  int16_t left_box[4];
  uint16_t right_child;  // node index, or 0x8000 | subsector index
  uint16_t left_child;
};

constexpr uint16_t kSubsectorFlag = 0x8000;

struct Sector {
  uint16_t floor_height;
  uint16_t ceiling_height;
  char floor_texture[8];
  char ceiling_texture[8];
  uint16_t light;
  uint16_t special;
  uint16_t tag;
};

static_assert(sizeof(WadHeader) == 12 && offsetof(WadHeader, dir_offset) == 8);
static_assert(sizeof(DirEntry) == 16 && offsetof(DirEntry, name) == 8);
static_assert(sizeof(Thing) == 10);
static_assert(sizeof(LineDef) == 14 && offsetof(LineDef, left_side) == 12);
static_assert(sizeof(SideDef) == 30 && offsetof(SideDef, sector) == 28);
static_assert(sizeof(Vertex) == 4);
static_assert(sizeof(Seg) == 12 && offsetof(Seg, offset) == 10);
static_assert(sizeof(SSector) == 4);
static_assert(sizeof(Node) == 28 && offsetof(Node, left_box) == 16 && offsetof(Node, right_child) == 24);
static_assert(sizeof(Sector) == 26 && offsetof(Sector, tag) == 24);

// Little-endian conversion of one value; the identity on a little-endian host.
constexpr uint16_t le16(uint16_t v) {
  return std::endian::native == std::endian::little ? v : static_cast<uint16_t>((v >> 8) | (v << 8));
}
constexpr uint32_t le32(uint32_t v) {
  return std::endian::native == std::endian::little
             ? v
             : ((v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24));
}
constexpr int32_t le32s(int32_t v) { return static_cast<int32_t>(le32(static_cast<uint32_t>(v))); }
