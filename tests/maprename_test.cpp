// The MAPxx renamer: MAPnn markers become E#M# names, in the directory's
// name bytes only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wadfile.h"

namespace {

TEST(Renamer, RenamesMapMarkersOnly) {
  WadFile wad;
  for (const char* name : {"MAP01", "MAP09", "MAP10", "MAP32", "MAP81", "MAP82", "MAP1", "MAP01X", "THINGS"}) {
    wad.lumps.push_back(wadfile_lump(name, {1, 2, 3}));
  }
  const std::vector<uint8_t> before = wadfile_bytes(wad);
  std::vector<uint8_t> after = before;
  std::string error;
  ASSERT_EQ(5, maprename_apply(&after, &error)) << error;
  WadFile renamed;
  ASSERT_TRUE(wadfile_parse(after, &renamed, &error));
  const char* expected[] = {"E1M1", "E1M9", "E2M1", "E4M5", "E9M9", "MAP82", "MAP1", "MAP01X", "THINGS"};
  for (size_t i = 0; i < renamed.lumps.size(); ++i) {
    EXPECT_EQ(expected[i], renamed.lumps[i].name);
    EXPECT_EQ(wad.lumps[i].data, renamed.lumps[i].data);
  }
  // Only name bytes of the directory changed.
  ASSERT_EQ(before.size(), after.size());
  const size_t directory = 12 + 9 * 3;
  for (size_t i = 0; i < before.size(); ++i) {
    const bool in_name = i >= directory && (i - directory) % 16 >= 8;
    if (!in_name) {
      EXPECT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
  std::vector<uint8_t> garbage = {'P', 'W', 'A', 'D', 9, 0, 0, 0};
  EXPECT_EQ(-1, maprename_apply(&garbage, &error));
}

}  // namespace
