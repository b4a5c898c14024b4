// The level protocol: telling the input's kind, the level search over WAD
// and patch files as a caller sees it, reading levels ahead, installing a
// rebuilt lump, and two files searched side by side.

#include "wad/level.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file/file_image.h"
#include "formats/doom.h"
#include "formats/patch.h"
#include "wad/levels.h"
#include "wad/output.h"
#include "wad/wad.h"
#include "wad/workspace.h"
#include "support/fixture.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

using namespace std::string_literals;

FileImage image_of(const std::string& bytes, const char* name = "input") {
  return FileImage(name, Bytes(bytes.begin(), bytes.end()));
}

template <class Record>
bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Record)) == 0);
}

using LevelProtocol = testing::Test;

// The next level of a search, read from `source`.
LevelNext next_of(LevelSearch& search, FileImage& source, Level* level, ReadReport* report = nullptr) {
  size_t index = 0;
  return search.next(source, level, &index, report);
}

// What a build reads of a fixture level.
BuildInput input_of(const Level& level) { return doom_build_input(level); }

bool same_input(const BuildInput& a, const BuildInput& b) {
  if (a.vertices.size() != b.vertices.size() || a.lines.size() != b.lines.size()) return false;
  for (size_t i = 0; i < a.vertices.size(); ++i) {
    if (a.vertices[i].x != b.vertices[i].x || a.vertices[i].y != b.vertices[i].y) return false;
  }
  for (size_t i = 0; i < a.lines.size(); ++i) {
    const BuildLine& p = a.lines[i];
    const BuildLine& q = b.lines[i];
    if (p.v1 != q.v1 || p.v2 != q.v2 || p.two_sided != q.two_sided) return false;
  }
  return true;
}

TEST_F(LevelProtocol, InputKindFromTheFirstBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    InputKind kind;
  };
  const Case cases[] = {
      {"a PWAD", "PWAD\x01\0\0\0\x0c\0\0\0"s, InputKind::kWad},
      {"only the four bytes IWAD", "IWAD", InputKind::kWad},
      {"three bytes of one", "PWA", InputKind::kNeither},
      {"the id in lower case", "pwad\0\0\0\0\0\0\0\0"s, InputKind::kNeither},
      {"a patch header", "0 0 1 1.00\n000 0040 ffc0 090 0001 07\n", InputKind::kPatch},
      {"two integers alone", "0 0", InputKind::kPatch},
      {"white space and lines before and between", " \n\t3\r\n-4 x", InputKind::kPatch},
      {"signed numbers", "+5 -7 junk", InputKind::kPatch},
      {"one integer", "12 x", InputKind::kNeither},
      {"text", "hello world\n", InputKind::kNeither},
      {"the text ends at a zero byte", "1\0 2"s, InputKind::kNeither},
      {"an empty file", "", InputKind::kNeither},
  };
  for (const Case& c : cases) EXPECT_EQ(level_input_kind(image_of(c.bytes)), c.kind) << c.what;
}

// A WAD of a lump that is not a level, E1M1, MAP07 and E2M3: the search as
// each request takes it, with what each step gives.
TEST_F(LevelProtocol, SearchThroughAWad) {
  const Level first = fixture_square_room("E1M1");
  const Level map = fixture_square_room("MAP07", 512);
  const Level second = fixture_two_rooms("E2M3");
  const Bytes bytes = fixture_wad({first, map, second}, {wadfile_lump("PLAYPAL", {1, 2, 3})});
  struct Found {
    const Level* level;
    int32_t episode, mission;
  };
  struct Case {
    std::string request;
    std::vector<Found> found;
    LevelNext last;
  };
  const Case cases[] = {
      {"", {{&first, 1, 1}, {&map, 0, 7}, {&second, 2, 3}}, LevelNext::kNoMore},
      {"E2M3", {{&second, 2, 3}}, LevelNext::kNoMore},
      {"MAP07", {{&map, 0, 7}}, LevelNext::kNoMore},
      {"E1M2", {}, LevelNext::kNone},
      {"MAP01", {}, LevelNext::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FileImage image("maps.wad", bytes);
    LevelWorkspace winfo;
    LevelSearch search(image, InputKind::kWad, LevelRequest{c.request}, winfo);
    EXPECT_EQ(search.count(), c.found.size());
    size_t k = 0;
    for (const Found& f : c.found) {
      Level level;
      size_t index = 99;
      ASSERT_EQ(search.next(image, &level, &index), LevelNext::kFound);
      EXPECT_EQ(index, k++);
      EXPECT_EQ(level.name, f.level->name);
      EXPECT_EQ(level.format, LevelFormat::kDoom);
      EXPECT_EQ(winfo.episode, f.episode);
      EXPECT_EQ(winfo.mission, f.mission);
      EXPECT_EQ(level.lines, f.level->lines);
      EXPECT_EQ(level.vertices, f.level->vertices);
      EXPECT_TRUE(level.things.empty());  // the writer carries the lumps a build does not read
      search.drop();
    }
    Level level;
    ReadReport report;
    EXPECT_EQ(next_of(search, image, &level, &report), c.last);
    EXPECT_TRUE(report.error.empty());
  }
}

// A REJECT shorter than the level's sectors need (the engine would read
// past it) is replaced by a zero-filled one of the right size, with a note
// naming the level and both sizes; one of the right size or longer is kept
// as it is, as the engine reads only what it needs.
TEST_F(LevelProtocol, AShortRejectIsReplacedALongerOneKept) {
  struct Case {
    const char* what;
    int32_t sectors;
    size_t reject;          // bytes in the file
    size_t written;         // bytes of the REJECT written
    bool replaced;
    std::string note;       // empty: none
  };
  const Case cases[] = {
      {"the right size", 3, 2, 2, false, ""},
      {"one byte short", 3, 1, 2, true,
       "room.wad: level E1M1: its REJECT of 1 byte is too short for 3 sectors; replaced by a zero-filled one of 2 "
       "bytes"},
      {"empty", 24, 0, 72, true,
       "room.wad: level E1M1: its REJECT of 0 bytes is too short for 24 sectors; replaced by a zero-filled one of 72 "
       "bytes"},
      {"longer", 3, 40, 40, false, ""},
      {"no sectors, no REJECT", 0, 0, 0, false, ""},
      {"more sectors than a sector number can name", 65537, 5, 5, false,
       "room.wad: level E1M1: its REJECT of 5 bytes is too short for 65537 sectors; it is left as it is, as no 16-bit "
       "sector number names that many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WadFile wad;
    wad.lumps = fixture_level_lumps(fixture_square_room("E1M1"));
    wad.lumps[kPosSectors].data.assign(static_cast<size_t>(c.sectors) * sizeof(Sector), 7);
    const Bytes old_reject = fixture_pattern(c.reject, 11);
    wad.lumps[kPosReject].data = old_reject;
    wad.lumps.push_back(wadfile_lump("ENDOOM", {4, 5}));
    FileImage image("room.wad", wadfile_bytes(wad));
    LevelWorkspace winfo;
    LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo);
    Level level;
    ReadReport report;
    ASSERT_EQ(next_of(search, image, &level, &report), LevelNext::kFound);
    EXPECT_EQ(report.notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    ASSERT_TRUE(wad_write(winfo, image, image, true));
    WadFile written;
    std::string error;
    ASSERT_TRUE(wadfile_parse(image.bytes(), &written, &error)) << error;
    EXPECT_EQ(written.lumps[kPosReject].data, c.replaced ? Bytes(c.written, 0) : old_reject);
    EXPECT_EQ(written.lumps[kPosSectors].data, wad.lumps[kPosSectors].data);
    EXPECT_EQ(written.lumps.back().data, Bytes({4, 5}));
  }
}

// The notes of a level that lacked lumps: what was added, and a REJECT made
// at its size does not count as replaced.
TEST_F(LevelProtocol, ALevelAsAnEditorSavesItGetsItsLumpsWithOneNote) {
  WadFile wad;
  for (const WadLump& lump : fixture_level_lumps(fixture_square_room("MAP03"))) {
    const std::string& name = lump.name;
    if (name != "SEGS" && name != "SSECTORS" && name != "NODES" && name != "REJECT" && name != "BLOCKMAP") {
      wad.lumps.push_back(lump);
    }
  }
  ASSERT_EQ(wad.lumps.size(), 6u);
  FileImage image("new.wad", wadfile_bytes(wad));
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kWad, LevelRequest{"MAP03"}, winfo);
  Level level;
  ReadReport report;
  ASSERT_EQ(next_of(search, image, &level, &report), LevelNext::kFound);
  EXPECT_EQ(level.name, "MAP03");
  EXPECT_EQ(report.notes, std::vector<std::string>{"new.wad: level MAP03 lacks SEGS, SSECTORS, NODES, REJECT and "
                                                   "BLOCKMAP; added (REJECT zero-filled, 1 byte)"});
  EXPECT_EQ(level.lines.size(), 4u);
}

// Records beyond the count a reader gave (a partial record at the end of
// LINEDEFS) are not the level's.
TEST_F(LevelProtocol, OnlyWholeRecordsAreTheLevels) {
  WadFile wad;
  wad.lumps = fixture_level_lumps(fixture_square_room("E1M1"));
  wad.lumps[kPosLinedefs].data.push_back(0x55);
  wad.lumps[kPosVertexes].data.pop_back();
  FileImage image("cut.wad", wadfile_bytes(wad));
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo);
  Level level;
  ASSERT_EQ(next_of(search, image, &level), LevelNext::kFound);
  EXPECT_EQ(level.lines.size(), 4u);
  EXPECT_EQ(level.vertices.size(), 3u);
}

TEST_F(LevelProtocol, ARefusedWadIsNoLevelWithItsReason) {
  Bytes bytes = fixture_wad({fixture_square_room("E1M1")});
  fixture_put_le32(bytes, 4, -3);
  FileImage image("bad.wad", bytes);
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo, true);
  EXPECT_EQ(search.count(), 0u);
  Level level;
  ReadReport report;
  EXPECT_EQ(next_of(search, image, &level, &report), LevelNext::kNone);
  EXPECT_NE(report.error.find("bad.wad: "), std::string::npos) << report.error;
}

// A patch file holds one level; a request it does not match ends the search
// as "no more levels" does, not as a file without levels. Patch files hold
// E#M# levels: a MAPnn request matches none.
TEST_F(LevelProtocol, SearchThroughAPatchFile) {
  const std::string text = "1 2 4 1.00\n000 0001 0002\n001 0003 0004\n%\n1 2 2 1.00\n000 0000 0001 0001 0 0 0 ffff\n";
  struct Case {
    std::string request;
    bool found;
  };
  for (const Case& c : {Case{"", true}, Case{"E2M3", true}, Case{"E0M0", true}, Case{"E3M2", false},
                        Case{"MAP01", false}, Case{"MAP23", false}}) {
    SCOPED_TRACE(c.request);
    FileImage image = image_of(text, "level.txt");
    LevelWorkspace winfo;
    LevelSearch search(image, InputKind::kPatch, LevelRequest{c.request}, winfo);
    EXPECT_EQ(search.count(), 0u);  // a patch file's level is never read ahead
    Level level;
    if (c.found) {
      ASSERT_EQ(next_of(search, image, &level), LevelNext::kFound);
      EXPECT_EQ(level.name, "E2M3");
      EXPECT_TRUE(same_records(doom_vertexes(level), std::vector<Vertex>{{1, 2}, {3, 4}}));
      EXPECT_TRUE(same_records(doom_linedefs(level), std::vector<LineDef>{{0, 1, 1, 0, 0, 0, -1}}));
    }
    EXPECT_EQ(next_of(search, image, &level), LevelNext::kNoMore);  // a patch file holds one level
    EXPECT_EQ(winfo.level, 0);
    EXPECT_EQ(level.name, c.found ? "E2M3" : "");  // the level read first is left alone
    EXPECT_EQ(level.vertices.size(), c.found ? 2u : 0u);
  }
}

// Numbers that no header gives come from the start of the file, as the
// recognition scan reads it (here across lines, before any header).
TEST_F(LevelProtocol, APatchLevelsNumbersStartAsTheFileBegins) {
  FileImage image = image_of("\n4 6\n", "level.txt");
  ASSERT_EQ(level_input_kind(image), InputKind::kPatch);
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kPatch, LevelRequest{}, winfo);
  Level level;
  ASSERT_EQ(next_of(search, image, &level), LevelNext::kFound);
  EXPECT_EQ(level.name, "E5M7");
}

// What an input may be: a regular file up to the limit; a pipe or a device
// only with a separate output, and read up to the limit.
TEST_F(LevelProtocol, InputsAreLoadedWithinTheLimit) {
  std::signal(SIGPIPE, SIG_IGN);  // a writer of a pipe the reader left
  TempDir dir;
  dir.write("small.wad", Bytes(100, 7));
  const std::string small = dir.file("small.wad").string();
  const std::string big = dir.file("big.wad").string();
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);  // 2 GiB of holes: no disk taken
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
    ::close(fd);
  }
  const std::string fifo = dir.file("pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    bool in_place;
    int64_t limit;
    int64_t piped;  // bytes of `stream` written into the pipe while it is read; -1: no writer
    InputLoad result;
    std::string reason;  // on kRefused
    int64_t size;        // on kLoaded
    const Bytes* stream = nullptr;
  };
  const std::string limit = " that a WAD file's 32-bit offsets can address";
  // What the pipe carries: a patch file's text of 1001 bytes, or a WAD
  // whose header and directory end at byte 76 with bytes after them.
  Bytes text(1001, ' ');
  text[0] = '1';
  text[2] = '1';
  Bytes wad(76 + 500, 0x5A);
  const uint8_t header[] = {'P', 'W', 'A', 'D', 2, 0, 0, 0, 44, 0, 0, 0};
  std::copy(std::begin(header), std::end(header), wad.begin());
  const Bytes other(1000, 0x5A);
  Bytes far_wad = wad;  // its directory ends past the limit
  far_wad[8] = 0xE8;
  far_wad[9] = 0x03;
  const Case cases[] = {
      {"a regular file", small, true, kWadMostBytes, -1, InputLoad::kLoaded, "", 100},
      {"a regular file at the limit", small, false, 100, -1, InputLoad::kLoaded, "", 100},
      {"a regular file past the limit", small, true, 99, -1, InputLoad::kRefused,
       small + " is 100 bytes, more than the 99 bytes" + limit, 0},
      {"a file of 2 GiB", big, false, kWadMostBytes, -1, InputLoad::kRefused,
       big + " is 2147483648 bytes, more than the 2147483647 bytes" + limit, 0},
      {"a pipe to be rewritten", fifo, true, kWadMostBytes, -1, InputLoad::kRefused,
       fifo + " is not a regular file (a pipe or a device), so it cannot be rewritten in place; name an output file",
       0},
      {"a pipe with a separate output", fifo, false, 1000, 1000, InputLoad::kLoaded, "", 1000, &text},
      {"a pipe longer than the limit", fifo, false, 1000, 1001, InputLoad::kRefused,
       fifo + " holds more than the 1000 bytes" + limit, 0, &text},
      {"a WAD from a pipe, read as far as its directory", fifo, false, 1000, 576, InputLoad::kLoaded, "", 76, &wad},
      {"a WAD from a pipe whose directory ends past the limit", fifo, false, 1000, 576, InputLoad::kRefused,
       fifo + ": its header puts the end of its directory at byte 1032, past the 1000 bytes" + limit, 0, &far_wad},
      // The first bytes are neither a WAD's nor a text's: nothing more is read.
      {"an endless device", "/dev/zero", false, 1 << 20, -1, InputLoad::kLoaded, "", 4},
      {"a pipe of neither kind", fifo, false, 1000, 1000, InputLoad::kLoaded, "", 4, &other},
      {"an empty device", "/dev/null", false, kWadMostBytes, -1, InputLoad::kLoaded, "", 0},
      {"a device to be rewritten", "/dev/null", true, kWadMostBytes, -1, InputLoad::kRefused,
       "/dev/null is not a regular file (a pipe or a device), so it cannot be rewritten in place; name an output file",
       0},
      {"a missing file", dir.file("missing.wad").string(), false, kWadMostBytes, -1, InputLoad::kUnreadable, "", 0},
      {"a folder", dir.path().string(), true, kWadMostBytes, -1, InputLoad::kUnreadable, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread writer;
    if (c.piped >= 0) {
      writer = std::thread([&c] {
        const int fd = ::open(c.path.c_str(), O_WRONLY);
        Bytes bytes(c.stream->begin(), c.stream->begin() + c.piped);
        if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) < 0) {
          // the reader left early; nothing to do
        }
        if (fd >= 0) ::close(fd);
      });
    }
    FileImage image;
    std::string reason;
    const InputLoad result = level_load_input(c.path, c.in_place, &image, &reason, c.limit);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(result, c.result);
    if (c.result == InputLoad::kRefused) {
      EXPECT_EQ(reason, c.reason);
    }
    if (c.result == InputLoad::kLoaded) {
      EXPECT_EQ(image.size(), c.size);
      EXPECT_EQ(image.name(), c.path);
    }
  }
}

// An installed lump is the level's from then on: in a WAD its bytes, its
// count, its directory size, and the writer writes it from memory; in a
// patch file its records, or the lump carried for the writer.
TEST_F(LevelProtocol, InstallMakesTheLumpTheLevels) {
  WadFile wad;
  wad.lumps.push_back(wadfile_lump("PLAYPAL", {9, 9}));
  const std::vector<WadLump> lumps = fixture_level_lumps(fixture_square_room("E1M1"));
  wad.lumps.insert(wad.lumps.end(), lumps.begin(), lumps.end());
  FileImage image("room.wad", wadfile_bytes(wad));
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo);
  Level level;
  ASSERT_EQ(next_of(search, image, &level), LevelNext::kFound);

  const std::vector<Vertex> vertices = {{1, 2}, {3, 4}, {-5, 6}};
  const std::vector<uint16_t> words = {7, 8, 9, 10, 11};
  search.install(level, doom_lump("VERTEXES", vertices));
  search.install(level, doom_lump("BLOCKMAP", words));
  struct Want {
    LevelPosition position;
    Bytes bytes;
    int32_t count;
  };
  for (const Want& w : {Want{kPosVertexes, fixture_bytes(vertices), 3}, Want{kPosBlockmap, fixture_bytes(words), 5}}) {
    const size_t e = static_cast<size_t>(1 + w.position);
    ASSERT_TRUE(winfo.lump_data[e].has_value());
    EXPECT_EQ(*winfo.lump_data[e], w.bytes);
    EXPECT_EQ(winfo.entry_count[e], w.count);
    EXPECT_EQ(winfo.dir_out[e].size, static_cast<int32_t>(w.bytes.size()));
    EXPECT_EQ(winfo.lump_changed[e], 1);
  }

  ASSERT_TRUE(wad_write(winfo, image, image, true));
  WadFile written;
  std::string error;
  ASSERT_TRUE(wadfile_parse(image.bytes(), &written, &error)) << error;
  EXPECT_EQ(written.lumps[1 + kPosVertexes].data, fixture_bytes(vertices));
  EXPECT_EQ(written.lumps[1 + kPosBlockmap].data, fixture_bytes(words));
  EXPECT_EQ(written.lumps[1 + kPosLinedefs].data, lumps[kPosLinedefs].data);

  // A patch level takes VERTEXES as its records, SEGS as a lump it carries.
  FileImage text = image_of(kFixturePatchRoom, "room.txt");
  LevelWorkspace patch_winfo;
  LevelSearch patch(text, InputKind::kPatch, LevelRequest{}, patch_winfo);
  Level room;
  ASSERT_EQ(next_of(patch, text, &room), LevelNext::kFound);
  ASSERT_EQ(room.vertices.size(), 4u);
  const std::vector<Seg> segs = {{0, 1, 0x4000, 0, 0, 0}};
  patch.install(room, doom_lump("VERTEXES", vertices));
  patch.install(room, doom_lump("SEGS", segs));
  EXPECT_TRUE(same_records(doom_vertexes(room), vertices));
  ASSERT_NE(level_lump(room, "SEGS"), nullptr);
  EXPECT_EQ(level_lump(room, "SEGS")->bytes, fixture_bytes(segs));
  EXPECT_TRUE(patch_winfo.dir_out.empty());
}

// A level read ahead is the level as the file was when the search began,
// whatever the passes since have written, and reads the same from another
// thread; the level the search hands out is the file as it now is.
TEST_F(LevelProtocol, ReadAheadReadsTheFileAsTheSearchFoundIt) {
  const Level first = fixture_square_room("E1M1");
  const Level second = fixture_two_rooms("E1M2");
  const Level third = fixture_square_room("MAP07", 512);
  const Bytes bytes = fixture_wad({first, second, third}, {wadfile_lump("PLAYPAL", {1, 2, 3})});
  FileImage image("ahead.wad", bytes);
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo, true);
  ASSERT_EQ(search.count(), 3u);
  const Level* levels[] = {&first, &second, &third};
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_input(search.read_ahead(i), input_of(*levels[i]))) << i;

  // The second level's first vertex, changed in the file behind the search's back.
  const size_t vertexes = 1 + 11 + kPosVertexes;
  WadFile file;
  std::string error;
  ASSERT_TRUE(wadfile_parse(bytes, &file, &error)) << error;
  image.seek(file.lumps[vertexes].offset);
  const Vertex moved{77, -77};
  image.write(&moved, sizeof moved);  // a little-endian host's file bytes

  BuildInput from_thread;
  std::thread reader([&] { from_thread = search.read_ahead(1); });
  for (size_t i = 0; i < 3; ++i) {
    Level level;
    size_t index = 99;
    ASSERT_EQ(search.next(image, &level, &index), LevelNext::kFound);
    EXPECT_EQ(index, i);
    Level now = *levels[i];
    if (i == 1) now.vertices[0] = MapVertex{moved.x, moved.y};
    EXPECT_TRUE(same_input(level_build_input(level), input_of(now))) << i;
    EXPECT_EQ(same_input(level_build_input(level), search.read_ahead(i)), i != 1) << i;
    EXPECT_EQ(search.reads_as_ahead(i, level_build_input(level)), i != 1) << i;
    // Only what a build reads counts: another flag of a line changes nothing.
    Level flagged = level;
    flagged.lines[0].flags ^= 0x20;
    EXPECT_EQ(search.reads_as_ahead(i, level_build_input(flagged)), i != 1) << i;
    Level two_sided = level;
    two_sided.lines[0].left_side = 0;
    EXPECT_FALSE(search.reads_as_ahead(i, level_build_input(two_sided))) << i;
    Level fewer = level;
    fewer.lines.pop_back();
    EXPECT_FALSE(search.reads_as_ahead(i, level_build_input(fewer))) << i;
    search.drop();
  }
  reader.join();
  EXPECT_TRUE(same_input(from_thread, input_of(second)));
}

// Two files searched, rebuilt and written side by side, each through its
// own workspace, give what each gives alone.
TEST_F(LevelProtocol, TwoFilesAtOnce) {
  const Bytes a = fixture_wad({fixture_square_room("E1M1"), fixture_two_rooms("E1M2")});
  WadFile editor;
  for (const WadLump& lump : fixture_level_lumps(fixture_two_rooms("MAP05"))) {
    if (lump.name != "SEGS" && lump.name != "NODES" && lump.name != "REJECT") editor.lumps.push_back(lump);
  }
  editor.lumps.push_back(wadfile_lump("ENDOOM", {1, 2}));
  const Bytes b = wadfile_bytes(editor);
  // Each level in hand gets a NODES lump marked with its file and level.
  auto rebuild = [](LevelSearch& search, Level& level, uint32_t mark) {
    search.install(level, NamedLump{"NODES", fixture_pattern(28, mark)});
  };
  auto alone = [&](const Bytes& bytes, uint32_t mark) {
    FileImage image("alone.wad", bytes);
    LevelWorkspace winfo;
    LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo);
    Level level;
    for (uint32_t k = 0; next_of(search, image, &level) == LevelNext::kFound; ++k) {
      rebuild(search, level, mark + k);
      EXPECT_TRUE(wad_write(winfo, image, image, true));
    }
    return image.bytes();
  };
  FileImage image_a("a.wad", a);
  FileImage image_b("b.wad", b);
  LevelWorkspace winfo_a;
  LevelWorkspace winfo_b;
  LevelSearch search_a(image_a, InputKind::kWad, LevelRequest{}, winfo_a);
  LevelSearch search_b(image_b, InputKind::kWad, LevelRequest{}, winfo_b);
  Level level_a;
  Level level_b;
  ReadReport report_b;
  ASSERT_EQ(next_of(search_a, image_a, &level_a), LevelNext::kFound);
  ASSERT_EQ(next_of(search_b, image_b, &level_b, &report_b), LevelNext::kFound);
  EXPECT_EQ(report_b.notes.size(), 1u);  // MAP05 was given SEGS, NODES and REJECT
  rebuild(search_b, level_b, 200);
  rebuild(search_a, level_a, 100);
  ASSERT_TRUE(wad_write(winfo_a, image_a, image_a, true));
  ASSERT_TRUE(wad_write(winfo_b, image_b, image_b, true));
  ASSERT_EQ(next_of(search_a, image_a, &level_a), LevelNext::kFound);
  EXPECT_EQ(level_a.name, "E1M2");
  EXPECT_EQ(next_of(search_b, image_b, &level_b), LevelNext::kNoMore);
  rebuild(search_a, level_a, 101);
  ASSERT_TRUE(wad_write(winfo_a, image_a, image_a, true));
  EXPECT_EQ(next_of(search_a, image_a, &level_a), LevelNext::kNoMore);
  EXPECT_TRUE(fixture_same_bytes(image_a.bytes(), alone(a, 100)));
  EXPECT_TRUE(fixture_same_bytes(image_b.bytes(), alone(b, 200)));
  EXPECT_FALSE(fixture_same_bytes(image_a.bytes(), a));
}

}  // namespace
