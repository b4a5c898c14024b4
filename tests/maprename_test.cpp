// The MAPxx renamer: the markers of MAPnn levels become E#M# names, in the
// directory's name bytes only; a MAPnn entry that begins no level keeps its
// name, as the program and the validator do not take it for a level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wadfile.h"

namespace {

TEST(Renamer, RenamesMapMarkersOnly) {
  struct Case {
    const char* name;
    bool level;            // the lumps of a level follow it
    const char* expected;  // its name afterwards
  };
  const Case cases[] = {
      {"MAP01", true, "E1M1"},   {"MAP09", true, "E1M9"},     {"MAP10", true, "E2M1"}, {"MAP32", true, "E4M5"},
      {"MAP81", true, "E9M9"},   {"MAP82", true, "MAP82"},    {"MAP1", true, "MAP1"},  {"MAP01X", true, "MAP01X"},
      {"MAP02", false, "MAP02"}, {"THINGS", false, "THINGS"},
  };
  WadFile wad;
  std::vector<size_t> at;
  for (const Case& c : cases) {
    at.push_back(wad.lumps.size());
    wad.lumps.push_back(wadfile_lump(c.name, {1, 2, 3}));
    if (!c.level) continue;
    for (const char* lump : {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SECTORS"}) {
      wad.lumps.push_back(wadfile_lump(lump, {4}));
    }
  }
  const std::vector<uint8_t> before = wadfile_bytes(wad);
  std::vector<uint8_t> after = before;
  std::string error;
  ASSERT_EQ(5, maprename_apply(&after, &error)) << error;
  WadFile renamed;
  ASSERT_TRUE(wadfile_parse(after, &renamed, &error));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].expected, renamed.lumps[at[i]].name) << cases[i].name;
  }
  for (size_t i = 0; i < renamed.lumps.size(); ++i) EXPECT_EQ(wad.lumps[i].data, renamed.lumps[i].data);
  // Only name bytes of the directory changed.
  ASSERT_EQ(before.size(), after.size());
  size_t directory = 12;
  for (const WadLump& lump : wad.lumps) directory += lump.data.size();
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
