// The level workspace: the current file's header and directory and the
// current level's lumps, shared by the readers and the writers. Everything
// is addressed by directory index; the current level's lumps by
// WInfo.level + level position (0 marker, 1 THINGS, 2 LINEDEFS, 3 SIDEDEFS,
// 4 VERTEXES, 5 SEGS, 6 SSECTORS, 7 NODES, 8 SECTORS, 9 REJECT, 10 BLOCKMAP).
// The driver does not touch WInfo: it goes through wad/level.h, which
// owns the level search and the installing of rebuilt lumps.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "wad/records.h"

constexpr int kLevelEntries = 11;  // the marker and its ten lumps

// WInfo.level while a level search has found no level yet: the WAD reader
// then starts at entry 0, and the patch reader reads its one level.
constexpr int32_t kNoLevel = -1;

enum LevelPosition {
  kPosMarker = 0,
  kPosThings = 1,
  kPosLinedefs = 2,
  kPosSidedefs = 3,
  kPosVertexes = 4,
  kPosSegs = 5,
  kPosSsectors = 6,
  kPosNodes = 7,
  kPosSectors = 8,
  kPosReject = 9,
  kPosBlockmap = 10,
};

// Bytes per record of each level position.
extern const int32_t datasize[kLevelEntries];

// The lump names of a level by level position (position 0, the marker, has
// the level's own name).
extern const char* const kLumpNames[kLevelEntries];

// The bytes a REJECT lump has for a level of `sectors` sectors: one bit for
// each ordered pair of sectors, rounded up to whole bytes.
constexpr int64_t lump_reject_size(int64_t sectors) { return (sectors * sectors + 7) / 8; }

// The most sectors for which a REJECT is made or replaced: as many as a
// sidedef's 16-bit sector number can name (a REJECT of 512 MiB).
constexpr int64_t kRejectMostSectors = 65536;

// One lump in memory: its bytes, records in host order; empty optional when
// the lump is not in memory (an engaged empty vector is a lump of size 0).
using LumpData = std::optional<std::vector<uint8_t>>;

struct LevelWorkspace {
  WadHeader header{};
  std::vector<DirEntry> dir_in;        // directory as read, host order
  std::vector<DirEntry> dir_out;       // directory to be written
  std::vector<LumpData> lump_data;     // per entry
  std::vector<int32_t> lump_changed;   // per entry: 1 = write from lump_data
  std::vector<int32_t> entry_count;    // per entry: number of records
  int32_t level = kNoLevel;            // marker index of the current level
  int32_t episode = 0;
  int32_t mission = 0;
  double patch_version = 0.0;

  // Allocates the five per-entry arrays afresh, zero-filled, `count` each.
  void allocate(int32_t count);
  // Releases the per-entry arrays and the lumps they hold.
  void release();
};

extern LevelWorkspace WInfo;

// Converts the records of entry `index` (at level position `position`)
// between file and host byte order. Accepts an entry without data; does
// nothing on a little-endian host. A build with TOLVABSP_FORCE_SWAP defined
// (a test build, never the program) swaps on every host, so that a
// little-endian machine runs the conversions a big-endian one needs.
void wad_bswap(int32_t index, int32_t position);

// Swaps every numeric 16-bit field of the records in `bytes` laid out as
// level position `position` (names and REJECT bytes untouched; a partial
// record at the end is left alone). Used by wad_bswap when it swaps.
void lump_swap_fields(std::vector<uint8_t>& bytes, int32_t position);

// Copies the whole records held in a lump into typed records.
template <class Record>
std::vector<Record> lump_records(const LumpData& lump) {
  std::vector<Record> records;
  if (lump) {
    records.resize(lump->size() / sizeof(Record));
    if (!records.empty()) std::memcpy(records.data(), lump->data(), records.size() * sizeof(Record));
  }
  return records;
}

// Makes a lump holding exactly the given records.
template <class Record>
std::vector<uint8_t> lump_bytes(const Record* records, size_t count) {
  std::vector<uint8_t> bytes(count * sizeof(Record));
  if (count != 0) std::memcpy(bytes.data(), records, bytes.size());
  return bytes;
}
