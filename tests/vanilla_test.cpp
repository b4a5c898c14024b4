// The vanilla node encoder: a tree made by hand packed into the bytes of
// its four lumps, worked out by hand; the limits it gives the builder; and
// the trees it refuses, with their reasons.
#include "nodes/encode/vanilla.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

TEST(VanillaEncode, FieldsPackedLittleEndianInTheirRecordOrder) {
  NodesTree tree;
  tree.vertices = {{1, -2}, {-32768, 32767}};
  tree.segs = {{0, 1, 300, 1, 0xC001, -5}, {1, 0, 7, 0, 0x4001, 32767}};
  tree.subsectors = {{0, 1}, {1, 1}, {2, 0}};
  const NodesBox box{10, -10, -20, 20};
  const NodesBox inverted{-32768, 32767, 32767, -32768};
  tree.nodes = {
      // A direction of 65535 by -65535 is written divided by 3, the
      // smallest factor that brings it within 16 bits: 21845 by -21845.
      {-32768, 32767, 65535, -65535, box, inverted, {true, 0}, {true, 1}},
      {5, 6, -7, 8, inverted, box, {false, 0}, {true, 2}},
  };
  const NodesEncoded encoded = vanilla_encode(tree);
  ASSERT_TRUE(encoded.ok) << encoded.error.reason;
  struct Expected {
    const char* name;
    const char* bytes;
  };
  const Expected expected[] = {
      {"VERTEXES", "01 00 FE FF 00 80 FF 7F"},
      {"SEGS", "00 00 01 00 01 C0 2C 01 01 00 FB FF 01 00 00 00 01 40 07 00 00 00 FF 7F"},
      {"SSECTORS", "01 00 00 00 01 00 01 00 00 00 02 00"},
      {"NODES",
       "00 80 FF 7F 55 55 AB AA 0A 00 F6 FF EC FF 14 00 00 80 FF 7F FF 7F 00 80 00 80 01 80 "
       "05 00 06 00 F9 FF 08 00 00 80 FF 7F FF 7F 00 80 0A 00 F6 FF EC FF 14 00 00 00 02 80"},
  };
  ASSERT_EQ(encoded.lumps.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(encoded.lumps[i].name, expected[i].name);
    EXPECT_EQ(hex(encoded.lumps[i].bytes), expected[i].bytes) << expected[i].name;
  }
}

// A node's direction beyond 16 bits is divided by the smallest common
// factor of dx and dy that brings both within them: the same line, the
// same way. Where none does, the tree is refused.
TEST(VanillaEncode, ADirectionBeyondSixteenBitsIsWrittenReducedOrRefused) {
  struct Case {
    int32_t dx, dy;
    int16_t written_dx, written_dy;  // when encoded
    const char* reason;              // empty: encoded
  };
  const Case cases[] = {
      {32767, -32768, 32767, -32768, ""},
      {-32768, -32768, -32768, -32768, ""},
      {0, 32768, 0, 16384, ""},              // a wall 32,768 units long, straight up
      {-65535, 0, -21845, 0, ""},            // 65535 = 3 * 5 * 17 * 257
      {40000, 30000, 20000, 15000, ""},      // halved, although a tenth would fit too
      {65535, 5, 13107, 1, ""},              // 3 is no factor of 5: 5
      {32768, 32767, 0, 0, "node 1 runs 32768, 32767 from (-16384, 3): no common factor brings its direction within 16 bits"},
      {65534, 3, 0, 0, "node 1 runs 65534, 3 from (-16384, 3): no common factor brings its direction within 16 bits"},
  };
  const NodesBox box{10, -10, -20, 20};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
    NodesTree tree;
    tree.subsectors = {{0, 0}, {0, 0}, {0, 0}};
    tree.nodes = {{0, 0, 1, 1, box, box, {true, 0}, {true, 1}}, {-16384, 3, c.dx, c.dy, box, box, {false, 0}, {true, 2}}};
    const NodesEncoded encoded = vanilla_encode(tree);
    if (*c.reason != '\0') {
      EXPECT_FALSE(encoded.ok);
      EXPECT_EQ(encoded.error.reason, c.reason);
      EXPECT_TRUE(encoded.error.after_build);
      EXPECT_TRUE(encoded.lumps.empty());
      continue;
    }
    ASSERT_TRUE(encoded.ok) << encoded.error.reason;
    const std::vector<uint8_t>& nodes = encoded.lumps[3].bytes;
    ASSERT_EQ(nodes.size(), 56u);
    const auto s16 = [&](size_t at) { return static_cast<int16_t>(nodes[at] | nodes[at + 1] << 8); };
    EXPECT_EQ(s16(28 + 4), c.written_dx);
    EXPECT_EQ(s16(28 + 6), c.written_dy);
    EXPECT_EQ(s16(4), 1);  // a direction that fits is written as it is
    EXPECT_EQ(s16(28 + 0), -16384);
  }
}

TEST(VanillaEncode, LimitsForTheBuild) {
  const NodesLimits limits = vanilla_limits();
  EXPECT_EQ(limits.sides, 32767);
  EXPECT_EQ(limits.vertices, 32768);
}

// Only the subsector count and the last subsector's first seg decide: the
// subsectors are numbered in the child fields beside the subsector bit,
// and first_seg is unsigned 16-bit. The subsector count is told first.
TEST(VanillaEncode, TreesBeyondTheSubsectorFieldsAreRefused) {
  struct Case {
    size_t subsectors;
    int32_t last_first_seg;
    const char* reason;  // empty: encoded
  };
  const Case cases[] = {
      {1, 0, ""},
      {32767, 65535, ""},
      {32768, 0, "the tree needs 32768 subsectors; at most 32767 fit"},
      {1, 65536, "the last subsector would start at seg 65536; SEGS indices stop at 65535"},
      {40000, 70000, "the tree needs 40000 subsectors; at most 32767 fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.subsectors << " subsectors, the last from seg " << c.last_first_seg);
    NodesTree tree;
    tree.subsectors.assign(c.subsectors, NodesSubsector{0, 0});
    tree.subsectors.back().first_seg = c.last_first_seg;
    const NodesEncoded encoded = vanilla_encode(tree);
    if (*c.reason == '\0') {
      ASSERT_TRUE(encoded.ok) << encoded.error.reason;
      ASSERT_EQ(encoded.lumps.size(), 4u);
      EXPECT_EQ(encoded.lumps[2].bytes.size(), 4 * c.subsectors);
      continue;
    }
    EXPECT_FALSE(encoded.ok);
    EXPECT_EQ(encoded.error.reason, c.reason);
    EXPECT_TRUE(encoded.error.after_build);
    EXPECT_EQ(encoded.error.linedef, -1);
    EXPECT_TRUE(encoded.lumps.empty());
  }
}

}  // namespace
