// The level workspace's record layouts for byte order: which bytes a swap
// turns, and that wad_bswap swaps only where the host needs it.

#include "wad/workspace.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "support/fixture.h"

namespace {

// Swapping converts exactly the numeric fields of every whole record; names,
// REJECT bytes and a partial record at the end stay as they are.
TEST(Workspace, SwapFieldsTurnsEveryNumberOfEachRecordLayout) {
  struct Layout {
    int32_t position;
    size_t record;
    std::vector<size_t> numbers;  // byte offsets of the 16-bit numeric fields
  };
  const std::vector<Layout> layouts = {
      {kPosMarker, 1, {}},
      {kPosThings, 10, {0, 2, 4, 6, 8}},
      {kPosLinedefs, 14, {0, 2, 4, 6, 8, 10, 12}},
      {kPosSidedefs, 30, {0, 2, 28}},
      {kPosVertexes, 4, {0, 2}},
      {kPosSegs, 12, {0, 2, 4, 6, 8, 10}},
      {kPosSsectors, 4, {0, 2}},
      {kPosNodes, 28, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26}},
      {kPosSectors, 26, {0, 2, 20, 22, 24}},
      {kPosReject, 1, {}},
      {kPosBlockmap, 2, {0}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.position);
    const size_t whole = 2 * layout.record;
    const Bytes original = fixture_pattern(whole + layout.record - 1, 7 + static_cast<uint32_t>(layout.position));
    Bytes bytes = original;
    lump_swap_fields(bytes, layout.position);
    Bytes want = original;
    for (size_t base = 0; base < whole; base += layout.record) {
      for (size_t at : layout.numbers) std::swap(want[base + at], want[base + at + 1]);
    }
    EXPECT_EQ(bytes, want);
  }
}

TEST(Workspace, BswapConvertsOnlyOnABigEndianHost) {
  WInfo.allocate(3);
  const Bytes segs = fixture_pattern(24, 3);
  WInfo.lump_data[1] = segs;
  wad_bswap(0, kPosMarker);  // no data
  wad_bswap(1, kPosSegs);
  wad_bswap(7, kPosSegs);  // no such entry
  Bytes want = segs;
  if constexpr (std::endian::native == std::endian::big) lump_swap_fields(want, kPosSegs);
  EXPECT_EQ(*WInfo.lump_data[1], want);
  EXPECT_FALSE(WInfo.lump_data[0].has_value());
  WInfo.release();
}

}  // namespace
