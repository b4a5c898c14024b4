#include "wad/workspace.h"

#include <bit>

const int32_t datasize[kLevelEntries] = {1, 10, 14, 30, 4, 12, 4, 28, 26, 1, 2};

const char* const kLumpNames[kLevelEntries] = {"",         "THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                               "SSECTORS", "NODES",  "SECTORS",  "REJECT",   "BLOCKMAP"};

LevelWorkspace WInfo;

void LevelWorkspace::allocate(int32_t count) {
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  dir_in.assign(n, DirEntry{});
  dir_out.assign(n, DirEntry{});
  lump_data.assign(n, LumpData{});
  lump_changed.assign(n, 0);
  entry_count.assign(n, 0);
}

void LevelWorkspace::release() {
  dir_in = {};
  dir_out = {};
  lump_data = {};
  lump_changed = {};
  entry_count = {};
}

namespace {

// Which 16-bit words of a record are numbers (bit k set: word k); names and
// REJECT bytes are not swapped.
struct FieldLayout {
  int32_t record_bytes;
  uint32_t numeric_words;
};

constexpr FieldLayout kLayouts[kLevelEntries] = {
    {1, 0},                 // marker: no data
    {10, 0x1F},             // Thing: five numbers
    {14, 0x7F},             // LineDef: seven numbers
    {30, 0x3 | (1u << 14)}, // SideDef: two offsets, three names, sector
    {4, 0x3},               // Vertex
    {12, 0x3F},             // Seg
    {4, 0x3},               // SSector
    {28, 0x3FFF},           // Node: fourteen numbers
    {26, 0x3 | (0x7u << 10)},  // Sector: two heights, two names, three numbers
    {1, 0},                 // REJECT: bytes
    {2, 0x1},               // BLOCKMAP: words
};

}  // namespace

void lump_swap_fields(std::vector<uint8_t>& bytes, int32_t position) {
  if (position < 0 || position >= kLevelEntries) return;
  const FieldLayout layout = kLayouts[position];
  if (layout.numeric_words == 0) return;
  const size_t record = static_cast<size_t>(layout.record_bytes);
  for (size_t base = 0; base + record <= bytes.size(); base += record) {
    for (size_t word = 0; word * 2 < record; ++word) {
      if ((layout.numeric_words >> word) & 1u) std::swap(bytes[base + 2 * word], bytes[base + 2 * word + 1]);
    }
  }
}

void wad_bswap(int32_t index, int32_t position) {
#if defined(TOLVABSP_FORCE_SWAP)
  constexpr bool kSwap = true;
#else
  constexpr bool kSwap = std::endian::native == std::endian::big;
#endif
  if constexpr (!kSwap) {
    (void)index;
    (void)position;
  } else {
    if (index < 0 || static_cast<size_t>(index) >= WInfo.lump_data.size()) return;
    LumpData& lump = WInfo.lump_data[static_cast<size_t>(index)];
    if (lump) lump_swap_fields(*lump, position);
  }
}
