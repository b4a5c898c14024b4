// The WAD container and its levels: the level search over a directory read
// once, what taking a level loads and adds, and how the writer lays out the
// file in place and into a separate output and keeps the directory current.

#include "wad/wad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "file/load.h"
#include "wad/level.h"
#include "wad/levels.h"
#include "wad/records.h"
#include "wad/workspace.h"
#include "support/fixture.h"
#include "wadfile.h"

namespace {

// The bytes of a lump as a reader sees them: what the image holds from
// `offset`, zeros where the lump runs past its end.
Bytes bytes_at(const Bytes& image, int64_t offset, int64_t size) {
  Bytes out(static_cast<size_t>(size), 0);
  for (int64_t k = 0; k < size; ++k) {
    if (offset + k < static_cast<int64_t>(image.size())) out[static_cast<size_t>(k)] = image[static_cast<size_t>(offset + k)];
  }
  return out;
}

// The file as an independent reader sees it.
WadFile parsed(const Bytes& image) {
  WadFile wad;
  std::string error;
  EXPECT_TRUE(wadfile_parse(image, &wad, &error)) << error;
  return wad;
}

// A lump before the level, level E1M1 at index 1, a size-0 entry and a lump
// after it: 14 entries.
const std::vector<std::pair<std::string, int32_t>> kFixture = {
    {"HEAD", 8},      {"E1M1", 0},     {"THINGS", 20}, {"LINEDEFS", 28}, {"SIDEDEFS", 60},
    {"VERTEXES", 16}, {"SEGS", 48},    {"SSECTORS", 8}, {"NODES", 56},    {"SECTORS", 130},
    {"REJECT", 4},    {"BLOCKMAP", 12}, {"F_END", 0},   {"TAIL", 150}};
constexpr int32_t kFixtureLevel = 1;
constexpr int32_t kFEnd = 12;

// 'R': back to back. 'G': 4 bytes after every lump, an IWAD. 'Z': as 'R'
// with the size-0 entry after the BLOCKMAP at offset 0; 'N' with it at a
// negative offset, 'F' far past the end of the file (both name no place in
// the file, so they are laid out as 'Z' is).
PlacedWad fixture(char kind) {
  if (kind == 'G') return fixture_packed(kFixture, 4, "IWAD");
  PlacedWad wad = fixture_packed(kFixture);
  const std::map<char, int32_t> empty_at = {{'Z', 0}, {'N', -7}, {'F', INT32_MAX}};
  if (empty_at.count(kind)) {
    wad.lumps[kFEnd].offset = empty_at.at(kind);
    wad.bytes = fixture_assemble(wad.lumps, wad.dir_offset);
  }
  return wad;
}

// Installs `bytes` as the level in hand's lump of the name that `position`
// has in a level.
void install(LevelWorkspace& winfo, LevelPosition position, const Bytes& bytes) {
  wad_install(winfo, NamedLump{kLumpNames[position], bytes});
}

// A search of one WAD image through a workspace of its own.
struct Search {
  explicit Search(FileImage& image, const std::string& requested = "")
      : search(image, InputKind::kWad, LevelRequest{requested}, winfo) {}
  // The next level, read from `image`.
  LevelNext next(FileImage& image, ReadReport* report = nullptr) {
    size_t index = 0;
    const LevelNext found = search.next(image, &level, &index, report);
    name = level.name;
    return found;
  }
  LevelWorkspace winfo;
  LevelSearch search;
  Level level;       // found last
  std::string name;  // of the level found last
};

using Wad = testing::Test;

// ---------------------------------------------------------------- the search

using Dir = std::vector<std::pair<std::string, int32_t>>;

Dir operator+(Dir a, const Dir& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kTenLumps = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                            "SSECTORS", "NODES", "SECTORS", "REJECT", "BLOCKMAP"};
// What an editor saves of a new level.
const std::vector<std::string> kEditorLumps = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SECTORS"};

// Entries of the given names, each of a size that holds whole records of
// its lump (SECTORS: three sectors, whose REJECT is 2 bytes); other names
// get 6 bytes.
Dir lumps(const std::vector<std::string>& names) {
  const std::map<std::string, int32_t> sizes = {
      {"THINGS", 20}, {"LINEDEFS", 28}, {"SIDEDEFS", 60}, {"VERTEXES", 16}, {"SEGS", 24},
      {"SSECTORS", 8}, {"NODES", 28},   {"SECTORS", 78},  {"REJECT", 2},    {"BLOCKMAP", 12}};
  Dir dir;
  for (const std::string& name : names) dir.push_back({name, sizes.count(name) ? sizes.at(name) : 6});
  return dir;
}

// A marker (of size 0) and the lumps named after it.
Dir level(const std::string& marker, const std::vector<std::string>& names = kTenLumps) {
  return Dir{{marker, 0}} + lumps(names);
}

std::string name_of(const DirEntry& entry) { return std::string(entry.name, strnlen(entry.name, 8)); }

TEST_F(Wad, ReadFindsLevelsInDirectoryOrder) {
  struct Found {
    int32_t level;
    const char* name;
  };
  struct Case {
    const char* what;
    Dir dir;
    const char* requested;
    std::vector<Found> found;  // by successive calls; the call after them returns false
    size_t warnings;
  };
  const std::vector<std::string> four = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES"};
  const std::vector<std::string> nine(kTenLumps.begin(), kTenLumps.end() - 1);
  const Dir three = level("E1M1") + level("MAP07") + level("E1M2");
  const Dir nested = level("E1M1", four) + level("E1M2");
  const std::vector<Case> cases = {
      {"entry 0 is E1M1", level("E1M1"), "", {{0, "E1M1"}}, 0},
      {"E1M1 is skipped for E2M1", level("E1M1"), "E2M1", {}, 0},
      {"two levels one after the other", level("E1M1") + level("E1M2"), "", {{0, "E1M1"}, {11, "E1M2"}}, 0},
      {"a lump before them", lumps({"PLAYPAL"}) + level("E1M1") + level("E2M3"), "", {{1, "E1M1"}, {12, "E2M3"}}, 0},
      {"the request picks its level", level("E1M1") + level("E1M2") + level("E1M3"), "E1M2", {{11, "E1M2"}}, 0},
      {"MAPnn levels among E#M# ones", three, "", {{0, "E1M1"}, {11, "MAP07"}, {22, "E1M2"}}, 0},
      {"MAP07 requested", three, "MAP07", {{11, "MAP07"}}, 0},
      {"every level of the requested name", level("MAP01") + level("E1M1") + level("MAP01"), "MAP01",
       {{0, "MAP01"}, {22, "MAP01"}}, 0},
      {"E0M0 without a request", level("E0M0"), "", {{0, "E0M0"}}, 0},
      {"E0M0 is not E1M1", level("E0M0"), "E1M1", {}, 0},
      {"a request of E0M0 takes every level", level("E1M1") + level("MAP02"), "E0M0", {{0, "E1M1"}, {11, "MAP02"}}, 0},
      {"a marker among the last ten entries", level("E1M1") + level("E1M2", four), "", {{0, "E1M1"}}, 1},
      {"a marker holding another among its ten", nested, "", {{5, "E1M2"}}, 1},
      {"a marker in the tenth entry, where BLOCKMAP belongs, ends the level before it",
       level("E1M1", nine) + level("E1M2"), "", {{0, "E1M1"}, {10, "E1M2"}}, 0},
      {"the requested marker holds another", nested, "E1M1", {}, 1},
      {"a marker not requested is not judged", nested, "E1M2", {{5, "E1M2"}}, 0},
      {"no directory entries", {}, "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileImage image("search.wad", fixture_packed(c.dir).bytes);
    Search search(image, c.requested);
    EXPECT_EQ(search.search.count(), c.found.size());
    ReadReport report;
    for (const Found& f : c.found) {
      ASSERT_EQ(search.next(image, &report), LevelNext::kFound);
      EXPECT_EQ(search.winfo.level, f.level);
      EXPECT_EQ(search.name, f.name);
      EXPECT_EQ(name_of(search.winfo.dir_out[static_cast<size_t>(f.level)]), f.name);
      search.search.drop();
    }
    const int32_t last = c.found.empty() ? kNoLevel : c.found.back().level;
    EXPECT_EQ(search.next(image, &report), c.found.empty() ? LevelNext::kNone : LevelNext::kNoMore);
    EXPECT_EQ(search.winfo.level, last);
    EXPECT_EQ(search.winfo.dir_out.size(), c.dir.size());  // the directory as read
    EXPECT_EQ(report.warnings.size(), c.warnings);
    EXPECT_EQ(report.refused, 0);
    EXPECT_TRUE(report.error.empty());
  }
}

// A level is its marker followed by a level's lumps, whatever the marker's
// name: any name but an empty one or a level lump's own, matched by a
// request byte for byte and shown escaped. A name that begins no level is
// an ordinary lump, without a word; a look-alike begins a level in another
// format just as an exact marker does.
TEST_F(Wad, AnyNameFollowedByALevelsLumpsIsALevel) {
  struct Case {
    const char* what;
    Dir dir;
    const char* requested;
    std::vector<std::pair<int32_t, std::string>> found;  // marker index and name, in order
    std::vector<std::string> warnings;                  // of the step after the last level
  };
  const std::vector<std::string> four = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES"};
  const Dir backup = level("E1M1BAK") + level("E1M1");
  const std::string udmf =
      "maps.wad: level SCRIPT is in the UDMF format (TEXTMAP follows its marker), which this program does not build; "
      "it is left as it is";
  Dir hexen = level("TESTMAP", kEditorLumps) + lumps({"BEHAVIOR"});
  for (auto& [name, size] : hexen) {
    if (name == "LINEDEFS") size = 32;  // two Hexen lines
  }
  const std::vector<Case> cases = {
      {"an extra episode's map", level("E1M10"), "", {{0, "E1M10"}}, {}},
      {"a map past 99, as an editor saves it", level("MAP100", kEditorLumps), "", {{0, "MAP100"}}, {}},
      {"a backup before its level", backup, "", {{0, "E1M1BAK"}, {11, "E1M1"}}, {}},
      {"an exact request takes only the exact name", backup, "E1M1", {{11, "E1M1"}}, {}},
      {"any name can be asked for", backup, "E1M1BAK", {{0, "E1M1BAK"}}, {}},
      {"names are case-sensitive", level("map01") + level("TESTMAP"), "MAP01", {}, {}},
      {"a lowercase name is built as written", level("map01"), "map01", {{0, "map01"}}, {}},
      {"an unprintable byte is escaped", level("A\x01\\B"), "", {{0, "A\\x01\\x5CB"}}, {}},
      {"an incomplete level after another name says nothing", level("TESTMAP", four) + level("E1M2"), "",
       {{5, "E1M2"}}, {}},
      {"a lump followed by no level lump says nothing", lumps({"PLAYPAL", "COLORMAP"}) + level("MAP01"), "",
       {{2, "MAP01"}}, {}},
      {"a look-alike in the UDMF format", level("MAP01") + level("SCRIPT", {"TEXTMAP", "ENDMAP"}), "", {{0, "MAP01"}},
       {udmf}},
      {"a look-alike in the Hexen format", hexen, "", {{0, "TESTMAP"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileImage image("maps.wad", fixture_packed(c.dir).bytes);
    Search search(image, c.requested);
    EXPECT_EQ(search.search.count(), c.found.size());
    ReadReport report;
    for (const auto& [marker, name] : c.found) {
      ASSERT_EQ(search.next(image, &report), LevelNext::kFound);
      EXPECT_EQ(search.winfo.level, marker);
      EXPECT_EQ(search.name, name);
      search.search.drop();
    }
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_NE(search.next(image, &report), LevelNext::kFound);
    EXPECT_EQ(report.warnings, c.warnings);
    EXPECT_EQ(report.refused, static_cast<int32_t>(c.warnings.size()));
  }
}

// An exact marker is E#M# or MAPnn (01 to 99) with zero bytes after it; a
// name that only scans like one begins a level just as well when a level's
// lumps follow it, and no warning is given either way.
TEST_F(Wad, OnlyExactNamesAreMarkersButAnyNameBeginsALevel) {
  struct Case {
    const char name[8];
    bool level;
    int32_t episode, mission;
  };
  const Case cases[] = {
      {"E1M1", true, 1, 1},  {"E9M8", true, 9, 8},  {"E0M0", true, 0, 0},   {"MAP01", true, 0, 1},
      {"MAP10", true, 0, 10}, {"MAP99", true, 0, 99}, {"E1M1BAK", false, 0, 0}, {"E 1M 1", false, 0, 0},
      {"E1M10", false, 0, 0}, {"MAP7", false, 0, 0},  {"map01", false, 0, 0},  {"MAP00", false, 0, 0},
      {"MAP100", false, 0, 0}, {"E1M1X", false, 0, 0}, {"e1m1", false, 0, 0},   {"E1M", false, 0, 0},
      {"EXM1", false, 0, 0},  {"E12M3", false, 0, 0}, {" E1M1", false, 0, 0},  {"E1 M1", false, 0, 0},
      {"E1\0M1", false, 0, 0}, {"E1M1\0X", false, 0, 0}, {"MAP01\0Z", false, 0, 0}, {"MAP0A", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, strnlen(c.name, 8)));
    PlacedWad wad = fixture_packed(level("E1M1"));
    wad.lumps[0].name.assign(c.name, 8);
    FileImage image("names.wad", fixture_assemble(wad.lumps, wad.dir_offset));
    Search search(image);
    ReadReport report;
    ASSERT_EQ(search.next(image, &report) == LevelNext::kFound, c.name[0] != '\0');
    EXPECT_TRUE(report.warnings.empty());
    if (c.name[0] != '\0') {
      EXPECT_EQ(search.name, std::string(c.name, strnlen(c.name, 8)));
    }
    std::string text;
    int32_t episode = -1;
    int32_t mission = -1;
    ASSERT_EQ(wad_marker(c.name, &text, &episode, &mission), c.level);
    if (c.level) {
      EXPECT_EQ(text, std::string(c.name));
      EXPECT_EQ(episode, c.episode);
      EXPECT_EQ(mission, c.mission);
    }
  }
}

// Taking a level loads what a build reads of it, its LINEDEFS and
// VERTEXES, whole as the file has them, and counts the records of each of
// its entries; any other lump is loaded when it is asked for.
TEST_F(Wad, TakingALevelLoadsWhatItsBuildReadsAndCountsEveryEntry) {
  const std::vector<std::pair<std::string, int32_t>> entries = {
      {"HEAD", 5},     {"E2M4", 0},   {"THINGS", 100}, {"LINEDEFS", 141}, {"SIDEDEFS", 61}, {"VERTEXES", 10},
      {"SEGS", 25},    {"SSECTORS", 9}, {"NODES", 57},  {"SECTORS", 27},   {"REJECT", 7},    {"BLOCKMAP", 13},
      {"TAIL", 3}};
  const PlacedWad wad = fixture_packed(entries);
  FileImage image("counts.wad", wad.bytes);
  Search search(image);
  ASSERT_EQ(search.next(image), LevelNext::kFound);
  const LevelWorkspace& winfo = search.winfo;
  ASSERT_EQ(winfo.level, 1);
  EXPECT_EQ(winfo.level_end, 12u);
  const std::array<int32_t, 13> counts = {0, 0, 10, 10, 2, 2, 2, 2, 2, 1, 7, 6, 0};
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(winfo.entry_count[i], counts[i]);
    EXPECT_EQ(winfo.lump_changed[i], 0);
    EXPECT_EQ(winfo.dir_in[i].offset, wad.lumps[i].offset);
    EXPECT_EQ(winfo.dir_out[i].size, wad.lumps[i].size);
    if (i == 3 || i == 5) {
      ASSERT_TRUE(winfo.lump_data[i].has_value());
      EXPECT_EQ(*winfo.lump_data[i], wad.lumps[i].data);  // all 141 bytes of LINEDEFS
    } else {
      EXPECT_FALSE(winfo.lump_data[i].has_value());
    }
  }
  EXPECT_EQ(winfo.header.lump_count, 13);
  EXPECT_EQ(winfo.header.dir_offset, wad.dir_offset);

  // Every lump by name, and the marker of size 0 as an empty one.
  for (size_t i = 2; i <= 11; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wad_level_lump(winfo, wad.lumps[i].name), static_cast<int64_t>(i));
    EXPECT_EQ(wad_load(search.winfo, image, i), wad.lumps[i].data);
  }
  EXPECT_TRUE(wad_load(search.winfo, image, 1).empty());
  EXPECT_EQ(wad_level_lump(winfo, "TAIL"), -1);
  EXPECT_EQ(wad_level_lump(winfo, "HEAD"), -1);
  EXPECT_FALSE(winfo.lump_data[0].has_value());
  EXPECT_FALSE(winfo.lump_data[12].has_value());
}

// A header or directory that cannot be trusted refuses the file with one
// line that says why: an impossible header, or a lump that holds data and
// does not lie inside the file. An empty directory is simply no level, and
// an entry of size 0 is never refused for its offset.
TEST_F(Wad, ReadRefusesImpossibleHeadersAndEntries) {
  struct Case {
    const char* what;
    int32_t lump_count;
    int32_t dir_offset;
    size_t file_size;
    int32_t entry_offset;  // of the one entry at offset 12 (named LUMP), when the file holds it
    int32_t entry_size;
    const char* error;  // empty: not refused
  };
  const Case cases[] = {
      {"negative lump count", -1, 12, 28, 0, 0, "bad.wad: the header gives a negative number of directory entries (-1)"},
      {"directory before the file", 1, -4, 28, 0, 0,
       "bad.wad: the directory of 1 entries at offset -4 does not lie inside the file of 28 bytes"},
      {"directory past the end", 2, 12, 28, 0, 0,
       "bad.wad: the directory of 2 entries at offset 12 does not lie inside the file of 28 bytes"},
      {"absurd count and offset", INT32_MAX, INT32_MAX, 28, 0, 0,
       "bad.wad: the directory of 2147483647 entries at offset 2147483647 does not lie inside the file of 28 bytes"},
      {"count that overflows 32 bits", 0x10000001, 12, 28, 0, 0,
       "bad.wad: the directory of 268435457 entries at offset 12 does not lie inside the file of 28 bytes"},
      {"a lump one byte past the end", 1, 12, 40, 20, 21,
       "bad.wad: directory entry 0 (LUMP) says 21 bytes at offset 20, past the end of the file of 40 bytes"},
      {"a lump of 2 GB in a small file", 1, 12, 40, 12, 2000000000,
       "bad.wad: directory entry 0 (LUMP) says 2000000000 bytes at offset 12, past the end of the file of 40 bytes"},
      {"offset and size that overflow 32 bits together", 1, 12, 40, INT32_MAX, INT32_MAX,
       "bad.wad: directory entry 0 (LUMP) says 2147483647 bytes at offset 2147483647, past the end of the file of 40 "
       "bytes"},
      {"negative size", 1, 12, 40, 12, -5,
       "bad.wad: directory entry 0 (LUMP) says -5 bytes at offset 12, a negative size (the file of 40 bytes)"},
      {"data at a negative offset", 1, 12, 40, -1, 4,
       "bad.wad: directory entry 0 (LUMP) says 4 bytes at offset -1, before the start of the file of 40 bytes"},
      {"a lump ending at the end", 1, 12, 40, 20, 20, ""},
      {"size 0 at a negative offset", 1, 12, 40, -1, 0, ""},
      {"size 0 far past the end", 1, 12, 40, INT32_MAX, 0, ""},
      {"directory ending at the end", 1, 12, 28, 0, 0, ""},
      {"empty directory before the file", 0, -7, 12, 0, 0, ""},
      {"empty directory far past the end", 0, INT32_MAX, 12, 0, 0, ""},
      {"only the four bytes IWAD", 0, 0, 4, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes(std::max<size_t>(c.file_size, 12), 0);
    std::memcpy(bytes.data(), "IWAD", 4);
    fixture_put_le32(bytes, 4, c.lump_count);
    fixture_put_le32(bytes, 8, c.dir_offset);
    if (bytes.size() >= 28) {
      fixture_put_le32(bytes, 12, c.entry_offset);
      fixture_put_le32(bytes, 16, c.entry_size);
      std::memcpy(bytes.data() + 20, "LUMP", 4);
    }
    bytes.resize(c.file_size);
    FileImage image("bad.wad", bytes);
    LevelWorkspace winfo;
    std::string error;
    EXPECT_EQ(wad_read_directory(image, winfo, &error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
    Search search(image);
    ReadReport report;
    EXPECT_EQ(search.next(image, &report), LevelNext::kNone);
    EXPECT_EQ(search.winfo.level, kNoLevel);
    EXPECT_EQ(report.error, c.error);
    if (*c.error != '\0') {
      EXPECT_TRUE(search.winfo.dir_out.empty());
      EXPECT_TRUE(winfo.dir_out.empty());
      // Said once: the search has nothing more to say.
      ReadReport again;
      EXPECT_EQ(search.next(image, &again), LevelNext::kNone);
      EXPECT_TRUE(again.error.empty());
    }
  }
}

// A file cut short inside a level is refused, not read with zero bytes in
// place of what is missing.
TEST_F(Wad, ReadRefusesAFileCutShort) {
  // Directory first, then the level; the file ends 10 bytes into VERTEXES.
  PlacedWad wad = fixture_packed(kFixture);
  int32_t at = 12 + 16 * static_cast<int32_t>(wad.lumps.size());
  for (PlacedLump& lump : wad.lumps) {
    lump.offset = at;
    at += lump.size;
  }
  Bytes bytes = fixture_assemble(wad.lumps, 12);
  const int32_t vertexes = wad.lumps[5].offset;
  bytes.resize(static_cast<size_t>(vertexes + 10));
  FileImage image("short.wad", bytes);
  Search search(image);
  ReadReport report;
  EXPECT_EQ(search.next(image, &report), LevelNext::kNone);
  EXPECT_EQ(report.error, "short.wad: directory entry 5 (VERTEXES) says 16 bytes at offset " +
                              std::to_string(vertexes) + ", past the end of the file of " +
                              std::to_string(vertexes + 10) + " bytes");
}

// An exact marker whose entries are not a level: one warning naming the
// file, the marker and why, and the search goes on.
TEST_F(Wad, MarkersThatAreNotLevelsAreNamedWithTheReason) {
  struct Case {
    Dir dir;
    std::string warning;
  };
  const std::string not_a_level = "maps.wad: entry 0 (E1M1) is not a level: ";
  const std::string lacks = "; a level has at least THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS";
  const Case cases[] = {
      {level("E1M1", {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES"}), not_a_level + "it lacks SECTORS" + lacks},
      {level("E1M1", {"LINEDEFS", "SIDEDEFS", "VERTEXES", "SECTORS"}), not_a_level + "it lacks THINGS" + lacks},
      {level("E1M1", {"THINGS", "VERTEXES", "SEGS"}), not_a_level + "it lacks LINEDEFS, SIDEDEFS and SECTORS" + lacks},
      {level("E1M1", {"PLAYPAL"}), not_a_level + "the entry after it, entry 1 (PLAYPAL), is no level lump"},
      {level("E1M1", {}), not_a_level + "no entry follows it"},
      {level("E1M1", {}) + level("E1M2"), not_a_level + "the entry after it, entry 1 (E1M2), is no level lump"},
      {level("E1M1", {"LUMP00", "LUMP01", "LUMP02", "LUMP03", "LUMP04", "LUMP05", "LUMP06", "LUMP07", "LUMP08",
                      "LUMP09"}),
       not_a_level + "the entry after it, entry 1 (LUMP00), is no level lump"},
      {level("E1M1", {"THINGS", "LINEDEFS", "THINGS", "SIDEDEFS", "VERTEXES", "SECTORS"}),
       not_a_level + "entry 3 (THINGS) repeats its entry 1 (THINGS)"},
      {level("E1M1", {"THINGS", "SIDEDEFS", "LINEDEFS", "VERTEXES", "SECTORS"}),
       not_a_level + "entry 3 (LINEDEFS) comes after its SIDEDEFS, out of the order THINGS, LINEDEFS, SIDEDEFS, "
                     "VERTEXES, SEGS, SSECTORS, NODES, SECTORS, REJECT, BLOCKMAP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    FileImage image("maps.wad", fixture_packed(c.dir).bytes);
    Search search(image);
    ReadReport report;
    const bool found = search.next(image, &report) == LevelNext::kFound;
    ASSERT_FALSE(report.warnings.empty());
    EXPECT_EQ(report.warnings[0], c.warning);
    EXPECT_EQ(found, c.dir.size() > 11);  // E1M2 after it is a level
  }
}

// A level followed by BEHAVIOR is a Hexen-format level, taken as any other
// (its records are read as Hexen records, never as Doom ones); one whose
// THINGS or LINEDEFS is no whole number of Hexen records, and a UDMF level,
// are passed over, each with one warning naming the level and why, and
// counted as refused.
TEST_F(Wad, ReadTakesHexenLevelsAndPassesOverUdmfOnes) {
  struct Case {
    const char* what;
    Dir dir;
    const char* requested;
    int32_t found;  // the marker index of the level found, or -1
    LevelFormat format;
    std::vector<std::string> warnings;
  };
  const std::string udmf =
      "maps.wad: level MAP01 is in the UDMF format (TEXTMAP follows its marker), which this program does not build; "
      "it is left as it is";
  // Entries of a Hexen level: two 20-byte things, two 16-byte lines, or
  // THINGS and LINEDEFS of the sizes given.
  auto hexen = [](const std::string& marker, const std::vector<std::string>& names, int32_t things = 40,
                  int32_t lines = 32) {
    Dir dir = level(marker, names) + lumps({"BEHAVIOR"});
    for (auto& [name, size] : dir) {
      if (name == "THINGS") size = things;
      if (name == "LINEDEFS") size = lines;
    }
    return dir;
  };
  const std::vector<std::string> nine(kTenLumps.begin(), kTenLumps.end() - 1);
  const Dir hexen_ten = hexen("MAP01", kTenLumps);
  const LevelFormat doom = LevelFormat::kDoom;
  const LevelFormat hex = LevelFormat::kHexen;
  const std::vector<Case> cases = {
      {"ten lumps and BEHAVIOR", hexen_ten, "", 0, hex, {}},
      {"five lumps and BEHAVIOR", hexen("MAP01", kEditorLumps), "", 0, hex, {}},
      {"nine lumps and BEHAVIOR", hexen("MAP01", nine), "", 0, hex, {}},
      {"Doom-sized LINEDEFS before BEHAVIOR", level("MAP01", kEditorLumps) + lumps({"BEHAVIOR"}), "", -1, doom,
       {"maps.wad: level MAP01 is in the Hexen format (BEHAVIOR follows its lumps), but its LINEDEFS of 28 bytes is "
        "no whole number of 16-byte records; it is left as it is"}},
      {"THINGS and LINEDEFS of no whole records", hexen("MAP01", kTenLumps, 30, 33), "", -1, doom,
       {"maps.wad: level MAP01 is in the Hexen format (BEHAVIOR follows its lumps), but its THINGS of 30 bytes is no "
        "whole number of 20-byte records and its LINEDEFS of 33 bytes is no whole number of 16-byte records; it is "
        "left as it is"}},
      {"a UDMF level", level("MAP01", {"TEXTMAP", "ZNODES", "ENDMAP"}), "", -1, doom, {udmf}},
      {"UDMF at an E#M# marker", level("E1M1", {"TEXTMAP", "ENDMAP"}), "", -1, doom,
       {"maps.wad: level E1M1 is in the UDMF format (TEXTMAP follows its marker), which this program does not build; "
        "it is left as it is"}},
      {"a Doom level after a UDMF one", level("MAP01", {"TEXTMAP", "ENDMAP"}) + level("MAP02"), "", 3, doom, {udmf}},
      {"a Hexen level not requested is not judged", hexen_ten + level("MAP02"), "MAP02", 12, doom, {}},
      {"BEHAVIOR after another lump is no Hexen level", level("MAP01") + lumps({"SCRIPTS", "BEHAVIOR"}), "", 0, doom,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileImage image("maps.wad", fixture_packed(c.dir).bytes);
    Search search(image, c.requested);
    ReadReport report;
    EXPECT_EQ(search.next(image, &report) == LevelNext::kFound, c.found >= 0);
    EXPECT_EQ(search.winfo.level, c.found >= 0 ? c.found : kNoLevel);
    if (c.found >= 0) {
      EXPECT_EQ(search.level.format, c.format);
    }
    if (c.found >= 0 && c.format == hex) {
      // Its Hexen records are read: two things and two lines.
      EXPECT_EQ(search.level.things.size(), 2u);
      EXPECT_EQ(search.level.lines.size(), 2u);
      EXPECT_EQ(search.winfo.entry_count[1], 2);
      EXPECT_EQ(search.winfo.entry_count[2], 2);
    }
    EXPECT_EQ(report.warnings, c.warnings);
    EXPECT_EQ(report.refused, static_cast<int32_t>(c.warnings.size()));
  }
}

// The directory is read once and kept as the levels are written: a marker
// passed over is named at the entry where it is in the file as the levels
// before it have left it (after the lumps an editor left out were added to
// a level written before it, not to one dropped), and the next level is
// taken where it now lies.
TEST_F(Wad, WarningsAndLevelsAreWhereTheWrittenLevelsLeftThem) {
  const Dir dir = level("E1M1", kEditorLumps) + level("E1M5", {"PLAYPAL"}) + level("E1M2", kEditorLumps) +
                  level("E1M6", {"THINGS", "THINGS"}) + level("E1M3");
  // E1M1 at 0 (5 lumps), E1M5 at 6, E1M2 at 8 (5 lumps), E1M6 at 14, E1M3 at 17.
  struct Case {
    const char* what;
    bool write_first, write_second;
    std::vector<std::string> warnings;  // in the second and third steps
    int32_t second, third;              // marker indices of E1M2 and E1M3 when taken
  };
  const Case cases[] = {
      {"both written", true, true,
       {"maps.wad: entry 11 (E1M5) is not a level: the entry after it, entry 12 (PLAYPAL), is no level lump",
        "maps.wad: entry 24 (E1M6) is not a level: entry 26 (THINGS) repeats its entry 25 (THINGS)"},
       13, 27},
      {"the first dropped", false, true,
       {"maps.wad: entry 6 (E1M5) is not a level: the entry after it, entry 7 (PLAYPAL), is no level lump",
        "maps.wad: entry 19 (E1M6) is not a level: entry 21 (THINGS) repeats its entry 20 (THINGS)"},
       8, 22},
      {"both dropped", false, false,
       {"maps.wad: entry 6 (E1M5) is not a level: the entry after it, entry 7 (PLAYPAL), is no level lump",
        "maps.wad: entry 14 (E1M6) is not a level: entry 16 (THINGS) repeats its entry 15 (THINGS)"},
       8, 17},
  };
  for (const Case& c : cases) {
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (in_place ? ", in place" : ", separate"));
      const PlacedWad wad = fixture_packed(dir);
      FileImage input("maps.wad", wad.bytes);
      FileImage separate("out.wad", {});
      bool separated = false;
      Search search(input);
      ASSERT_EQ(search.search.count(), 3u);
      auto pass = [&](bool write, ReadReport* report) {
        FileImage& source = separated ? separate : input;
        const LevelNext found = search.next(source, report);
        const int32_t at = search.winfo.level;
        if (found != LevelNext::kFound) return -1;
        if (!write) {
          search.search.drop();
          return at;
        }
        install(search.winfo, kPosNodes, fixture_pattern(28, static_cast<uint32_t>(at)));
        if (in_place) {
          EXPECT_TRUE(wad_write(search.winfo, input, input, true));
        } else {
          EXPECT_TRUE(separated ? wad_write(search.winfo, separate, separate, true)
                                : wad_write(search.winfo, input, separate, false));
          separated = true;
        }
        return at;
      };
      ReadReport first;
      ASSERT_EQ(pass(c.write_first, &first), 0);
      EXPECT_TRUE(first.warnings.empty());
      ReadReport second;
      EXPECT_EQ(pass(c.write_second, &second), c.second);
      EXPECT_EQ(search.name, "E1M2");
      ReadReport third;
      EXPECT_EQ(pass(true, &third), c.third);
      EXPECT_EQ(search.name, "E1M3");
      ASSERT_EQ(second.warnings.size(), 1u);
      ASSERT_EQ(third.warnings.size(), 1u);
      EXPECT_EQ(second.warnings[0], c.warnings[0]);
      EXPECT_EQ(third.warnings[0], c.warnings[1]);
      EXPECT_EQ(search.next(separated ? separate : input), LevelNext::kNoMore);

      // What was written reads back as the same levels, whole.
      FileImage& written = in_place ? input : separate;
      const WadFile file = parsed(written.bytes());
      EXPECT_EQ(name_of(search.winfo.dir_out[static_cast<size_t>(c.third)]), "E1M3");
      EXPECT_EQ(file.lumps.size(), search.winfo.dir_out.size());
      EXPECT_EQ(file.lumps[static_cast<size_t>(c.third)].name, "E1M3");
    }
  }
}

// A level that is not written is forgotten whole: the entries it was given
// are gone, every size is the file's again, and nothing is held.
TEST_F(Wad, ADroppedLevelLeavesTheDirectoryAsRead) {
  const PlacedWad wad = fixture_packed(lumps({"PLAYPAL"}) + level("E1M1", kEditorLumps) + level("E1M2"));
  FileImage image("maps.wad", wad.bytes);
  Search search(image);
  const std::vector<DirEntry> before = search.winfo.dir_in;
  ASSERT_EQ(search.next(image), LevelNext::kFound);
  EXPECT_EQ(search.winfo.added, (std::vector<size_t>{6, 7, 8, 10, 11}));
  install(search.winfo, kPosNodes, fixture_pattern(56, 1));
  install(search.winfo, kPosReject, fixture_pattern(9, 2));
  search.search.drop();
  const LevelWorkspace& winfo = search.winfo;
  EXPECT_EQ(winfo.header.lump_count, static_cast<int32_t>(before.size()));
  ASSERT_EQ(winfo.dir_in.size(), before.size());
  ASSERT_EQ(winfo.dir_out.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&winfo.dir_in[i], &before[i], sizeof(DirEntry)), 0);
    EXPECT_EQ(std::memcmp(&winfo.dir_out[i], &before[i], sizeof(DirEntry)), 0);
    EXPECT_FALSE(winfo.lump_data[i].has_value());
    EXPECT_EQ(winfo.lump_changed[i], 0);
  }
  EXPECT_TRUE(winfo.added.empty());
  ASSERT_EQ(search.next(image), LevelNext::kFound);
  EXPECT_EQ(winfo.level, 7);
  EXPECT_EQ(search.name, "E1M2");
}

// A lump of a name the level has none of is added right after its lumps,
// as a format adds lumps of its own after a level, and written there in
// both modes; everything else keeps its bytes, and in place nothing moves
// below where it was. The next level is taken where it then lies.
TEST_F(Wad, ALumpOfANewNameFollowsTheLevel) {
  const PlacedWad wad = fixture_packed(level("E1M1") + lumps({"TAIL"}) + level("E1M2"));
  const Bytes gl = fixture_pattern(40, 9);
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "separate");
    FileImage image("gl.wad", wad.bytes);
    FileImage fresh("out.wad", {});
    FileImage& output = in_place ? image : fresh;
    Search search(image);
    ASSERT_EQ(search.next(image), LevelNext::kFound);
    wad_install(search.winfo, NamedLump{"GL_VERT", gl});
    wad_install(search.winfo, NamedLump{"GL_VERT", gl});  // the second replaces the first
    EXPECT_EQ(wad_level_lump(search.winfo, "GL_VERT"), 11);
    ASSERT_TRUE(wad_write(search.winfo, image, output, in_place));
    const WadFile written = parsed(output.bytes());
    ASSERT_EQ(written.lumps.size(), wad.lumps.size() + 1);
    for (size_t i = 0; i < written.lumps.size(); ++i) {
      const size_t from = i < 11 ? i : i - 1;
      SCOPED_TRACE(written.lumps[i].name);
      if (i == 11) {
        EXPECT_EQ(written.lumps[i].name, "GL_VERT");
        EXPECT_EQ(written.lumps[i].data, gl);
        continue;
      }
      EXPECT_EQ(written.lumps[i].name, wad.lumps[from].name);
      EXPECT_EQ(written.lumps[i].data, wad.lumps[from].data);
      if (in_place) {
        EXPECT_GE(written.lumps[i].offset, wad.lumps[from].offset);
      }
    }
    ASSERT_EQ(search.next(output), LevelNext::kFound);
    EXPECT_EQ(search.winfo.level, 13);
    EXPECT_EQ(search.name, "E1M2");
  }
}

// ---------------------------------------------------------------- wad_write

constexpr std::array<LevelPosition, 5> kRebuilt = {kPosVertexes, kPosSegs, kPosSsectors, kPosNodes, kPosBlockmap};

struct LayoutCase {
  const char* what;
  char fixture;
  bool in_place;
  std::array<int32_t, 5> sizes;     // new VERTEXES, SEGS, SSECTORS, NODES, BLOCKMAP
  std::array<int32_t, 14> offsets;  // where every entry must be
  int32_t dir_offset;
};

// Input offsets:  R {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 402, 402}, directory 552
//                 G {12, 24, 24, 48, 80, 144, 164, 216, 228, 288, 422, 430, 446, 446}, directory 600
const LayoutCase kLayouts[] = {
    {"everything fits", 'R', true, {16, 48, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 402, 402}, 552},
    {"NODES grows by 112: later lumps move up, copied from the end", 'R', true, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 498, 502, 514, 514}, 664},
    {"SEGS shrinks by 24: nothing moves, its old tail stays", 'R', true, {16, 24, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 402, 402}, 552},
    {"everything shrinks: nothing moves", 'R', true, {12, 24, 4, 28, 4},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 402, 402}, 552},
    {"VERTEXES grows into its gap; the directory follows TAIL directly", 'G', true, {20, 48, 8, 56, 12},
     {12, 24, 24, 48, 80, 144, 164, 216, 228, 288, 422, 430, 446, 446}, 596},
    {"NODES grows by 112 past its gap: gaps kept", 'G', true, {16, 48, 8, 168, 12},
     {12, 24, 24, 48, 80, 144, 164, 216, 228, 396, 530, 538, 554, 554}, 704},
    {"size 0 at offset 0 lands behind the BLOCKMAP", 'Z', true, {16, 48, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 402, 402}, 552},
    {"size 0 at offset 0 after a shrunk BLOCKMAP: the next lump stays", 'Z', true, {16, 48, 8, 56, 8},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 398, 402}, 552},
    {"size 0 at offset 0 when NODES grows", 'Z', true, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 498, 502, 514, 514}, 664},
    {"separate output, NODES grows by 112", 'R', false, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 498, 502, 514, 514}, 664},
    {"separate output drops the gaps", 'G', false, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 498, 502, 514, 514}, 664},
    {"separate output, size 0 at offset 0", 'Z', false, {16, 24, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 168, 176, 232, 362, 366, 378, 378}, 528},
    {"size 0 at a negative offset: as at offset 0", 'N', true, {16, 48, 8, 56, 8},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 398, 402}, 552},
    {"size 0 far past the end: as at offset 0", 'F', true, {16, 48, 8, 56, 8},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 386, 390, 398, 402}, 552},
    {"separate output, size 0 far past the end", 'F', false, {16, 24, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 168, 176, 232, 362, 366, 378, 378}, 528},
};

TEST_F(Wad, WriteLaysOutTheFile) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    const PlacedWad wad = fixture(c.fixture);
    FileImage input("layout.wad", wad.bytes);
    FileImage fresh("out.wad", {});
    FileImage& output = c.in_place ? input : fresh;
    Search search(input);
    LevelWorkspace& winfo = search.winfo;
    ASSERT_EQ(search.next(input), LevelNext::kFound);
    ASSERT_EQ(winfo.level, kFixtureLevel);

    std::vector<PlacedLump> want = wad.lumps;
    for (size_t k = 0; k < kRebuilt.size(); ++k) {
      const size_t e = static_cast<size_t>(kFixtureLevel + kRebuilt[k]);
      const Bytes data = fixture_pattern(static_cast<size_t>(c.sizes[k]), 1000 + static_cast<uint32_t>(kRebuilt[k]));
      install(winfo, kRebuilt[k], data);
      want[e].size = c.sizes[k];
      want[e].data = data;
    }
    for (size_t i = 0; i < want.size(); ++i) want[i].offset = c.offsets[i];

    ASSERT_TRUE(wad_write(winfo, input, output, c.in_place));
    // In place the file keeps every byte that nothing was written over.
    const Bytes expected = fixture_assemble(want, c.dir_offset, c.in_place ? wad.bytes : Bytes{}, c.fixture == 'G' ? "IWAD" : "PWAD");
    EXPECT_TRUE(fixture_same_bytes(output.bytes(), expected));
    if (!c.in_place) {
      EXPECT_EQ(input.bytes(), wad.bytes);
    }
    // The workspace describes the file written, and holds nothing.
    EXPECT_EQ(winfo.header.dir_offset, c.dir_offset);
    ASSERT_EQ(winfo.dir_in.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(winfo.dir_in[i].offset, c.offsets[i]);
      EXPECT_EQ(winfo.dir_in[i].size, want[i].size);
      EXPECT_EQ(std::memcmp(&winfo.dir_in[i], &winfo.dir_out[i], sizeof(DirEntry)), 0);
      EXPECT_FALSE(winfo.lump_data[i].has_value());
      EXPECT_EQ(winfo.lump_changed[i], 0);
    }
  }
}

TEST_F(Wad, WriteKeepsTheStaleTailOfAShrunkLump) {
  const PlacedWad wad = fixture('R');
  FileImage image("stale.wad", wad.bytes);
  Search search(image);
  ASSERT_EQ(search.next(image), LevelNext::kFound);
  install(search.winfo, kPosSegs, fixture_pattern(24, 77));
  ASSERT_TRUE(wad_write(search.winfo, image, image, true));
  const Bytes& old_segs = wad.lumps[6].data;
  EXPECT_EQ(bytes_at(image.bytes(), 144, 24), fixture_pattern(24, 77));
  EXPECT_EQ(bytes_at(image.bytes(), 168, 24), Bytes(old_segs.begin() + 24, old_segs.end()));
  EXPECT_EQ(parsed(image.bytes()).lumps[6].data.size(), 24u);
}

TEST_F(Wad, InPlacePassesReadTheRewrittenFile) {
  std::vector<std::pair<std::string, int32_t>> entries(kFixture.begin() + 1, kFixture.begin() + 12);
  const std::vector<std::pair<std::string, int32_t>> second(entries);
  entries.insert(entries.end(), second.begin(), second.end());
  entries[11].first = "E1M2";
  const PlacedWad wad = fixture_packed(entries);
  FileImage image("two.wad", wad.bytes);
  Search search(image);
  LevelWorkspace& winfo = search.winfo;

  ASSERT_EQ(search.next(image), LevelNext::kFound);
  install(winfo, kPosNodes, fixture_pattern(252, 5));  // everything after it moves up by 196
  ASSERT_TRUE(wad_write(winfo, image, image, true));
  ASSERT_EQ(search.next(image), LevelNext::kFound);
  EXPECT_EQ(winfo.level, 11);
  EXPECT_EQ(winfo.mission, 2);
  EXPECT_EQ(winfo.dir_in[13].offset, wad.lumps[13].offset + 196);
  EXPECT_EQ(*winfo.lump_data[13], wad.lumps[13].data);
  EXPECT_EQ(*winfo.lump_data[15], wad.lumps[15].data);
  ASSERT_TRUE(wad_write(winfo, image, image, true));
  EXPECT_EQ(search.next(image), LevelNext::kNoMore);
  EXPECT_EQ(winfo.level, 11);
  // The directory kept is the one the file now holds.
  LevelWorkspace reread;
  std::string error;
  ASSERT_TRUE(wad_read_directory(image, reread, &error)) << error;
  ASSERT_EQ(reread.dir_in.size(), winfo.dir_in.size());
  for (size_t i = 0; i < reread.dir_in.size(); ++i) {
    EXPECT_EQ(std::memcmp(&reread.dir_in[i], &winfo.dir_in[i], sizeof(DirEntry)), 0) << i;
  }
  EXPECT_EQ(std::memcmp(&reread.header, &winfo.header, sizeof(WadHeader)), 0);
}

TEST_F(Wad, WriteRefusesOffsetsBeyondThirtyTwoBits) {
  // A file whose TAIL ends near 2 GiB is too large to make here: its
  // directory is made to say so once it has been read.
  const PlacedWad wad = fixture('R');
  FileImage image("huge.wad", wad.bytes);
  Search search(image);
  LevelWorkspace& winfo = search.winfo;
  ASSERT_EQ(search.next(image), LevelNext::kFound);
  winfo.dir_in[13].size = winfo.dir_out[13].size = INT32_MAX - 402 - 50;
  install(winfo, kPosNodes, fixture_pattern(168, 9));  // NODES growing pushes TAIL out of reach
  EXPECT_FALSE(wad_write(winfo, image, image, true));
  EXPECT_EQ(image.bytes(), wad.bytes);
  FileImage fresh("out.wad", {});
  EXPECT_FALSE(wad_write(winfo, image, fresh, false));
  EXPECT_EQ(fresh.size(), 0);
  EXPECT_EQ(winfo.lump_changed[static_cast<size_t>(kFixtureLevel + kPosNodes)], 1);  // as it was
}

// Irregular inputs: whatever their layout, every lump ends up where the
// directory says with the bytes it had (or its new bytes), no lump moves
// below its input offset in place or into the header, and in place the file
// never shrinks.
struct Irregular {
  const char* what;
  PlacedWad wad;
};

std::vector<Irregular> irregular_inputs() {
  std::vector<Irregular> out;
  const PlacedWad base = fixture_packed(kFixture);
  auto rebuild = [](PlacedWad wad, int32_t dir_offset) {
    wad.dir_offset = dir_offset;
    wad.bytes = fixture_assemble(wad.lumps, dir_offset);
    return wad;
  };
  {
    // Entry 0 at offset 0 over the header, the marker at 0, THINGS at 12,
    // and a size-0 entry at 0 after the BLOCKMAP.
    PlacedWad wad = base;
    wad.lumps[0].offset = 0;
    wad.lumps[0].data.clear();
    wad.lumps[1].offset = 0;
    int32_t at = 12;
    for (size_t i = 2; i < wad.lumps.size(); ++i) {
      wad.lumps[i].offset = at;
      at += wad.lumps[i].size;
    }
    wad.lumps[kFEnd].offset = 0;
    out.push_back({"zero offsets", rebuild(wad, at)});
  }
  {
    PlacedWad wad = base;
    const int32_t gaps[] = {0, 100, 3, 0, 7, 1, 0, 1000, 2, 5, 0, 0, 64, 9};
    int32_t at = 12;
    for (size_t i = 0; i < wad.lumps.size(); ++i) {
      wad.lumps[i].offset = at;
      at += wad.lumps[i].size + gaps[i];
    }
    out.push_back({"gaps", rebuild(wad, at)});
  }
  {
    // SSECTORS shares HEAD's bytes, a second TAIL shares TAIL's.
    PlacedWad wad = base;
    wad.lumps[7].offset = wad.lumps[0].offset;
    wad.lumps[7].data = wad.lumps[0].data;
    PlacedLump copy = wad.lumps[13];
    copy.name = "TAIL2";
    wad.lumps.push_back(copy);
    out.push_back({"shared data", rebuild(wad, base.dir_offset)});
  }
  {
    PlacedWad wad = base;
    int32_t at = 12;
    for (size_t i = wad.lumps.size(); i-- > 0;) {
      wad.lumps[i].offset = at;
      at += wad.lumps[i].size;
    }
    out.push_back({"lumps in reverse order", rebuild(wad, at)});
  }
  {
    PlacedWad wad = base;
    int32_t at = 12;
    for (PlacedLump& lump : wad.lumps) {
      lump.offset = at;
      at += std::max(lump.size - 4, 0);
    }
    out.push_back({"each lump overlaps the next", rebuild(wad, at + 4)});
  }
  {
    // The directory first, then the lumps.
    PlacedWad wad = base;
    int32_t at = 12 + 16 * static_cast<int32_t>(wad.lumps.size());
    for (PlacedLump& lump : wad.lumps) {
      lump.offset = at;
      at += lump.size;
    }
    out.push_back({"directory first", rebuild(wad, 12)});
  }
  return out;
}

TEST_F(Wad, WriteKeepsEveryLumpOfIrregularInputs) {
  struct Change {
    const char* what;
    std::array<int32_t, 5> sizes;  // new VERTEXES, SEGS, SSECTORS, NODES, BLOCKMAP; -1 keeps it
  };
  const Change changes[] = {
      {"grow and shrink", {24, 36, 8, 168, 8}},
      {"all shrink", {12, 24, 4, 28, 4}},
      {"nothing rebuilt", {-1, -1, -1, -1, -1}},
  };
  for (const Irregular& input : irregular_inputs()) {
    for (const Change& change : changes) {
      for (const bool in_place : {true, false}) {
        SCOPED_TRACE(std::string(input.what) + ", " + change.what + (in_place ? ", in place" : ", separate"));
        const Bytes& original = input.wad.bytes;
        FileImage image("irregular.wad", original);
        FileImage fresh("out.wad", {});
        FileImage& output = in_place ? image : fresh;
        Search search(image);
        LevelWorkspace& winfo = search.winfo;
        ASSERT_EQ(search.next(image), LevelNext::kFound);
        ASSERT_EQ(winfo.level, kFixtureLevel);
        const std::vector<DirEntry> in = winfo.dir_in;
        std::vector<Bytes> want;
        for (const DirEntry& entry : in) want.push_back(bytes_at(original, entry.offset, entry.size));
        for (size_t k = 0; k < kRebuilt.size(); ++k) {
          if (change.sizes[k] < 0) continue;
          const Bytes data = fixture_pattern(static_cast<size_t>(change.sizes[k]), 500 + static_cast<uint32_t>(k));
          install(winfo, kRebuilt[k], data);
          want[static_cast<size_t>(kFixtureLevel + kRebuilt[k])] = data;
        }

        ASSERT_TRUE(wad_write(winfo, image, output, in_place));
        const Bytes& result = output.bytes();
        ASSERT_GE(result.size(), 12u);
        EXPECT_EQ(std::memcmp(result.data(), original.data(), 4), 0);
        const WadFile listed = parsed(result);
        ASSERT_EQ(listed.lumps.size(), in.size());
        const int64_t dir = listed.dir_offset;
        int64_t end = 12;
        for (size_t i = 0; i < listed.lumps.size(); ++i) {
          const WadLump& lump = listed.lumps[i];
          SCOPED_TRACE(lump.name);
          EXPECT_EQ(lump.name, std::string(in[i].name, strnlen(in[i].name, 8)));
          EXPECT_EQ(lump.data, want[i]);
          EXPECT_GE(lump.offset, 12);
          if (in_place) {
            EXPECT_GE(lump.offset, in[i].offset);
          } else {
            EXPECT_EQ(lump.offset, i == 0 ? std::max(in[0].offset, 12) : end);
          }
          end = static_cast<int64_t>(lump.offset) + static_cast<int64_t>(lump.data.size());
          EXPECT_LE(end, dir);  // the directory lies behind every lump
        }
        if (in_place) {
          EXPECT_GE(result.size(), original.size());
        } else {
          EXPECT_EQ(dir, end);
          EXPECT_EQ(result.size(), static_cast<size_t>(dir) + 16 * listed.lumps.size());
        }
      }
    }
  }
}

// A run of passes: each level's lumps changed (grown, shrunk, given the
// lumps it lacks, a lump of a new name) or the level dropped, in place and
// into a separate output. Writing the directory once, after the last pass,
// leaves the image byte for byte (stale gap bytes and stale directory bytes
// included) as laying out the whole file and writing its directory on every
// pass does, and so does writing the directory after every pass.
TEST_F(Wad, PassesWithTheDirectoryWrittenOnceLeaveTheBytesOfWholePasses) {
  struct Plan {
    std::array<int32_t, 5> sizes;  // new VERTEXES, SEGS, SSECTORS, NODES, BLOCKMAP; -1 keeps it
    bool drop = false;
    bool new_lump = false;         // a lump of a name the level has none of
  };
  struct Case {
    const char* what;
    Dir dir;
    int32_t gap;             // bytes after every lump
    std::vector<Plan> plans;  // by level, over and over
    bool moves_later_lumps;   // a pass after the first moves the lumps after its level
  };
  const Dir four_levels = level("E1M1") + lumps({"MIDDLE"}) + level("E1M2") + level("E1M3") + level("E1M4");
  const Dir editor = level("E1M1", kEditorLumps) + level("E1M2", kEditorLumps) + lumps({"AFTER"}) +
                     level("E1M3", kEditorLumps);
  const Dir eight_levels = four_levels + level("E2M1") + lumps({"BETWEEN"}) + level("E2M2") + level("E2M3") +
                          level("E2M4");
  const Plan grow{{24, 48, 16, 56, 24}};
  const Plan shrink{{8, 12, 4, 0, 4}};
  const Plan keep{{-1, -1, -1, -1, -1}};
  // The first lump grows far past the end of the file, the later ones
  // shrink: their gaps lie where the directory of the pass before was.
  const Plan over_directory{{1200, 4, 0, 4, 0}};
  const Case cases[] = {
      {"every level grows", four_levels, 0, {grow}, true},
      {"every level shrinks, the directory moving down", four_levels, 0, {shrink}, false},
      {"grow, shrink, keep, drop", four_levels, 0, {shrink, grow, keep, {grow.sizes, true}}, true},
      {"gaps after every lump", four_levels, 5, {grow, shrink}, true},
      // The lumps after a level move up as one range of many pieces.
      {"many levels, a byte after every lump", eight_levels, 1, {grow, keep, grow, shrink, over_directory}, true},
      {"many levels back to back", eight_levels, 0, {grow, grow, shrink, over_directory}, true},
      {"the last level grows over the directory", four_levels, 0, {grow, keep, shrink, over_directory}, false},
      {"over the directory, with gaps", four_levels, 3, {keep, grow, keep, over_directory}, true},
      {"over the directory on every level", four_levels, 0, {over_directory}, true},
      {"a lump of a new name", four_levels, 0, {{grow.sizes, false, true}, {shrink.sizes, false, true}}, true},
      {"a lump of a new name only", four_levels, 0, {{keep.sizes, false, true}}, true},
      {"levels an editor saved", editor, 0, {keep, grow, {over_directory.sizes, false, true}}, true},
      {"levels an editor saved, one dropped", editor, 2, {{keep.sizes, true}, keep, over_directory}, false},
  };
  for (const Case& c : cases) {
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (in_place ? ", in place" : ", separate"));
      const PlacedWad wad = fixture_packed(c.dir, c.gap);
      // The same passes three ways: the whole file each pass, then passes
      // that write the directory once at the end or after each pass.
      enum class Way { kWhole, kOnce, kEachPass };
      std::vector<Bytes> results;
      for (const Way way : {Way::kWhole, Way::kOnce, Way::kEachPass}) {
        FileImage input("passes.wad", wad.bytes);
        FileImage separate("out.wad", {});
        bool started = false;
        bool moved = false;
        Search search(input);
        for (size_t pass = 0;; ++pass) {
          FileImage& source = started ? separate : input;
          if (search.next(source) != LevelNext::kFound) break;
          const Plan& plan = c.plans[pass % c.plans.size()];
          if (plan.drop) {
            search.search.drop();
            continue;
          }
          for (size_t k = 0; k < kRebuilt.size(); ++k) {
            if (plan.sizes[k] < 0) continue;
            const auto seed = static_cast<uint32_t>(100 * pass + k);
            install(search.winfo, kRebuilt[k], fixture_pattern(static_cast<size_t>(plan.sizes[k]), seed));
          }
          if (plan.new_lump) wad_install(search.winfo, NamedLump{"EXTRA", fixture_pattern(10, 7)});
          FileImage& from = in_place || !started ? input : separate;
          FileImage& to = in_place ? input : separate;
          const bool place = in_place || started;
          ASSERT_TRUE(wad_write_lumps(search.winfo, from, to, place, way == Way::kWhole));
          started = true;
          moved = moved || search.winfo.shift > 0;
          if (way != Way::kOnce) wad_write_directory(search.winfo, to);
        }
        FileImage& written = in_place ? input : separate;
        wad_write_directory(search.winfo, written);
        // Only passes that lay out the level alone leave the lumps after it
        // owing a distance.
        EXPECT_EQ(moved, way != Way::kWhole && c.moves_later_lumps);
        results.push_back(written.bytes());
      }
      EXPECT_TRUE(fixture_same_bytes(results[1], results[0]));
      EXPECT_TRUE(fixture_same_bytes(results[2], results[0]));
      EXPECT_EQ(parsed(results[0]).lumps.size(), parsed(results[1]).lumps.size());
    }
  }
}

// A level that lacks some of SEGS, SSECTORS, NODES, REJECT and BLOCKMAP
// gets them at their places, with a note, and is written as a level of all
// ten, in place and to a separate output, alone in its file or between
// other lumps, with offsets in order or empty lumps at offset 0: every other
// lump keeps its bytes, and the file written holds the level whole.
TEST_F(Wad, LumpsALevelLacksAreAddedAndWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string note;  // after "maps.wad: level E1M1 "; empty when nothing is added
  };
  auto without = [](std::vector<std::string> names) {
    std::vector<std::string> kept;
    for (const std::string& name : kTenLumps) {
      if (std::find(names.begin(), names.end(), name) == names.end()) kept.push_back(name);
    }
    return kept;
  };
  const Case cases[] = {
      {"as an editor saves it", kEditorLumps,
       "lacks SEGS, SSECTORS, NODES, REJECT and BLOCKMAP; added (REJECT zero-filled, 2 bytes)"},
      {"no BLOCKMAP", without({"BLOCKMAP"}), "lacks BLOCKMAP; added"},
      {"no REJECT or BLOCKMAP", without({"REJECT", "BLOCKMAP"}),
       "lacks REJECT and BLOCKMAP; added (REJECT zero-filled, 2 bytes)"},
      {"no node lumps", without({"SEGS", "SSECTORS", "NODES"}), "lacks SEGS, SSECTORS and NODES; added"},
      {"no NODES and no REJECT", without({"NODES", "REJECT"}),
       "lacks NODES and REJECT; added (REJECT zero-filled, 2 bytes)"},
      {"all ten", kTenLumps, ""},
  };
  for (const Case& c : cases) {
    for (const bool alone : {true, false}) {
      for (const bool zero_offsets : {false, true}) {
        for (const bool in_place : {true, false}) {
          SCOPED_TRACE(std::string(c.what) + (alone ? ", alone" : ", between other lumps") +
                       (zero_offsets ? ", empty lumps at offset 0" : "") + (in_place ? ", in place" : ", separate"));
          const Dir dir = alone ? level("E1M1", c.present) : lumps({"PLAYPAL"}) + level("E1M1", c.present) + level("E1M2");
          PlacedWad wad = fixture_packed(dir);
          if (zero_offsets) {
            for (PlacedLump& lump : wad.lumps) {
              if (lump.size == 0) lump.offset = 0;
            }
            wad.bytes = fixture_assemble(wad.lumps, wad.dir_offset);
          }
          FileImage image("maps.wad", wad.bytes);
          FileImage fresh("out.wad", {});
          FileImage& output = in_place ? image : fresh;
          Search search(image);
          LevelWorkspace& winfo = search.winfo;
          ReadReport report;
          ASSERT_EQ(search.next(image, &report), LevelNext::kFound);
          const size_t at = alone ? 0 : 1;
          ASSERT_EQ(winfo.level, static_cast<int32_t>(at));
          EXPECT_EQ(report.notes, c.note.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"maps.wad: level E1M1 " + c.note});
          const size_t added = kTenLumps.size() - c.present.size();
          ASSERT_EQ(static_cast<size_t>(winfo.header.lump_count), dir.size() + added);
          ASSERT_EQ(winfo.dir_in.size(), dir.size() + added);
          ASSERT_EQ(winfo.lump_changed.size(), dir.size() + added);
          EXPECT_EQ(winfo.added.size(), added);
          EXPECT_EQ(winfo.level_end, at + kLevelEntries);

          // What every entry of the file written is to hold, in order, and
          // where each entry of the input is among them.
          std::vector<std::pair<std::string, Bytes>> want;
          std::vector<size_t> moved_to(wad.lumps.size());
          const size_t level_end = at + 1 + c.present.size();
          for (size_t i = 0; i <= at; ++i) {
            moved_to[i] = want.size();
            want.push_back({wad.lumps[i].name, wad.lumps[i].data});
          }
          std::map<std::string, size_t> own;  // the level's own lumps by name
          for (size_t i = at + 1; i < level_end; ++i) own[wad.lumps[i].name] = i;
          for (const std::string& name : kTenLumps) {
            if (own.count(name)) {
              moved_to[own[name]] = want.size();
              want.push_back({name, wad.lumps[own[name]].data});
            } else {
              want.push_back({name, name == "REJECT" ? Bytes(2, 0) : Bytes{}});
            }
          }
          for (size_t i = level_end; i < wad.lumps.size(); ++i) {
            moved_to[i] = want.size();
            want.push_back({wad.lumps[i].name, wad.lumps[i].data});
          }
          for (size_t k = 0; k <= kTenLumps.size(); ++k) {
            EXPECT_EQ(name_of(winfo.dir_out[at + k]), want[at + k].first);
          }
          EXPECT_EQ(*winfo.lump_data[at + kPosLinedefs], want[at + kPosLinedefs].second);
          EXPECT_EQ(winfo.entry_count[at + kPosSectors], 3);
          EXPECT_EQ(winfo.entry_count[at + kPosReject], 2);
          const size_t rebuilt_sizes[] = {16, 36, 8, 56, 10};  // whole records of each
          for (size_t k = 0; k < kRebuilt.size(); ++k) {
            const Bytes data = fixture_pattern(rebuilt_sizes[k], 300 + static_cast<uint32_t>(k));
            install(winfo, kRebuilt[k], data);
            want[at + static_cast<size_t>(kRebuilt[k])].second = data;
          }

          ASSERT_TRUE(wad_write(winfo, image, output, in_place));
          const WadFile written = parsed(output.bytes());
          ASSERT_EQ(written.lumps.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(written.lumps[i].name, want[i].first);
            EXPECT_EQ(written.lumps[i].data, want[i].second);
            EXPECT_GE(written.lumps[i].offset, 12);
          }
          if (in_place) {
            // No entry of the input moved below where it was.
            for (size_t i = 0; i < wad.lumps.size(); ++i) {
              EXPECT_GE(written.lumps[moved_to[i]].offset, wad.lumps[i].offset) << wad.lumps[i].name;
            }
          }
          // Read again, the level is whole.
          Search fresh_search(output);
          ReadReport again;
          ASSERT_EQ(fresh_search.next(output, &again), LevelNext::kFound);
          EXPECT_EQ(fresh_search.winfo.level, static_cast<int32_t>(at));
          EXPECT_TRUE(again.notes.empty());
        }
      }
    }
  }
}

// ---------------------------------------------------------------- real data

const char* const kFreedoom1 = "/usr/share/games/doom/freedoom1.wad";

TEST_F(Wad, Freedoom1LevelsAreFoundInOrderAndAnUnchangedWriteIsExact) {
  FileImage image;
  std::string error;
  if (!file_load(kFreedoom1, &image, &error)) {
    GTEST_SKIP() << kFreedoom1 << ": " << error;
  }
  const Bytes original = image.bytes();
  std::vector<std::string> found;
  ReadReport report;
  Search search(image);
  EXPECT_EQ(search.search.count(), 36u);
  while (search.next(image, &report) == LevelNext::kFound) {
    found.push_back("E" + std::to_string(search.winfo.episode) + "M" + std::to_string(search.winfo.mission));
    EXPECT_EQ(found.back(), search.name);
    ASSERT_FALSE(search.winfo.lump_data[static_cast<size_t>(search.winfo.level + kPosLinedefs)]->empty());
    ASSERT_TRUE(wad_write(search.winfo, image, image, true));
  }
  std::vector<std::string> want;
  for (int e = 1; e <= 4; ++e) {
    for (int m = 1; m <= 9; ++m) want.push_back("E" + std::to_string(e) + "M" + std::to_string(m));
  }
  EXPECT_EQ(found, want);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_TRUE(report.error.empty());
  EXPECT_TRUE(fixture_same_bytes(image.bytes(), original));
}

TEST_F(Wad, Freedoom1GrownVertexesMoveEverythingAfterThem) {
  FileImage image;
  std::string error;
  if (!file_load(kFreedoom1, &image, &error)) {
    GTEST_SKIP() << kFreedoom1 << ": " << error;
  }
  const Bytes original = image.bytes();
  const WadFile before = parsed(original);
  Search search(image);
  ASSERT_EQ(search.next(image), LevelNext::kFound);
  const size_t vertexes = static_cast<size_t>(search.winfo.level + kPosVertexes);
  Bytes grown = *search.winfo.lump_data[vertexes];
  grown.insert(grown.end(), {0x10, 0x00, 0xF0, 0xFF});  // one more vertex
  install(search.winfo, kPosVertexes, grown);
  ASSERT_TRUE(wad_write(search.winfo, image, image, true));

  const WadFile after = parsed(image.bytes());
  ASSERT_EQ(after.lumps.size(), before.lumps.size());
  for (size_t i = 0; i < after.lumps.size(); ++i) {
    SCOPED_TRACE(before.lumps[i].name);
    if (i == vertexes) {
      EXPECT_EQ(after.lumps[i].data, grown);
      continue;
    }
    EXPECT_EQ(after.lumps[i].offset, before.lumps[i].offset + (i > vertexes ? 4 : 0));
    ASSERT_EQ(after.lumps[i].data, before.lumps[i].data);
  }
}

}  // namespace
