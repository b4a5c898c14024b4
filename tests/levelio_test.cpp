// The level workspace, the in-memory file image, the WAD reader and writer,
// and putting an image on disk.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "levelio/file_image.h"
#include "levelio/records.h"
#include "levelio/wad.h"
#include "levelio/workspace.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Bit p of the mask asks for the lump p entries after the level marker, so LINEDEFS at 2 and
// VERTEXES at 4 give 0x4 + 0x10 = 0x14.
constexpr int32_t kLoadMask = 0x14;  // LINEDEFS and VERTEXES, as the driver asks
// Bits 0 to 10: the marker itself and the ten lumps after it, through BLOCKMAP.
constexpr int32_t kAllLumps = 0x7FF;

// Bytes that differ from lump to lump, so that a lump read from the wrong
// place cannot pass for the right one.
Bytes pattern(size_t n, uint32_t seed) {
  // The result depends on `n` and `seed` alone, so a test can call this again with the same
  // arguments to get the bytes it expects instead of keeping a copy. The arithmetic is unsigned
  // and wraps. The top byte of `x` is taken because the low bits of such a generator repeat after
  // short periods.
  Bytes bytes(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Writes byte by byte, so test files come out little-endian on any host. The detour through
// unsigned keeps the shifts well defined for the negative counts and offsets some tests store: -4
// becomes FC FF FF FF. The caller must make sure that `at + 4` lies within `bytes`.
void put_le32(Bytes& bytes, size_t at, int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  for (size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(u >> (8 * k));
}

// The inverse of put_le32, with no bounds check of its own; directory_of tests the image size
// before it calls this.
int32_t get_le32(const Bytes& bytes, size_t at) {
  uint32_t u = 0;
  for (size_t k = 0; k < 4; ++k) u |= static_cast<uint32_t>(bytes[at + k]) << (8 * k);
  return static_cast<int32_t>(u);
}

// The bytes of a lump as a reader sees them: what the image holds from
// `offset`, zeros where the lump runs past its end.
Bytes bytes_at(const Bytes& image, int64_t offset, int64_t size) {
  // `offset` and `size` must not be negative, since the loop checks the upper end alone. The sum
  // is taken in 64 bits, so an offset near INT32_MAX cannot wrap round into the image.
  Bytes out(static_cast<size_t>(size), 0);
  for (int64_t k = 0; k < size; ++k) {
    if (offset + k < static_cast<int64_t>(image.size())) out[static_cast<size_t>(k)] = image[static_cast<size_t>(offset + k)];
  }
  return out;
}

// For images too large to print: a failure reports both sizes and one index in place of the
// contents. The scan stops at the shorter size, so when one image is a prefix of the other the
// reported byte is that shorter size.
testing::AssertionResult same_bytes(const Bytes& got, const Bytes& want) {
  if (got == want) return testing::AssertionSuccess();
  const size_t n = std::min(got.size(), want.size());
  size_t k = 0;
  while (k < n && got[k] == want[k]) ++k;
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at byte "
                                     << k;
}

// One directory entry of a test file and the bytes placed at its offset.
struct Lump {
  std::string name;
  int32_t offset = 0;
  // What the directory will claim. It is independent of data.size(), which lets a test describe a
  // lump that runs past the end of the file.
  int32_t size = 0;
  Bytes data;  // written at `offset`; may be shorter than `size`
};

// Writes each lump's data at its offset, then the directory at
// `dir_offset`, then the header, over `image`.
Bytes assemble(const std::vector<Lump>& lumps, int32_t dir_offset, Bytes image = {}, const char* id = "PWAD") {
  // Grows the image with zeros when needed and leaves it at least as long as it was. An `n` of 0
  // still extends it to `at`, but skips the memcpy, because an empty vector may hand over a null
  // pointer.
  auto place = [&image](size_t at, const uint8_t* src, size_t n) {
    if (image.size() < at + n) image.resize(at + n, 0);
    if (n != 0) std::memcpy(image.data() + at, src, n);
  };
  // Where lumps overlap, the later one in directory order wins. The directory and then the header
  // go on top, so a lump placed at offset 0 cannot damage the header.
  for (const Lump& lump : lumps) place(static_cast<size_t>(lump.offset), lump.data.data(), lump.data.size());
  // An entry takes 16 bytes: offset at 0, size at 4, name at 8. The zero fill pads short names
  // with NULs; a name of eight characters fills its field and has no terminator.
  Bytes directory(16 * lumps.size(), 0);
  for (size_t i = 0; i < lumps.size(); ++i) {
    put_le32(directory, 16 * i, lumps[i].offset);
    put_le32(directory, 16 * i + 4, lumps[i].size);
    std::memcpy(directory.data() + 16 * i + 8, lumps[i].name.data(), std::min<size_t>(8, lumps[i].name.size()));
  }
  place(static_cast<size_t>(dir_offset), directory.data(), directory.size());
  Bytes header(12, 0);
  std::memcpy(header.data(), id, 4);
  put_le32(header, 4, static_cast<int32_t>(lumps.size()));
  put_le32(header, 8, dir_offset);
  place(0, header.data(), header.size());
  return image;
}

// A test file in two forms: `lumps` and `dir_offset` describe it and `bytes` is the assembled
// image. Changing the description does not touch `bytes`, so a test that edits a lump must call
// assemble again.
struct Wad {
  std::vector<Lump> lumps;
  int32_t dir_offset = 0;
  Bytes bytes;
};

// Lumps in directory order, back to back from byte 12 with `gap` bytes after
// each lump that holds data; a lump of size 0 lies where the next one starts.
// The directory follows the last lump.
Wad packed(const std::vector<std::pair<std::string, int32_t>>& entries, int32_t gap = 0, const char* id = "PWAD") {
  Wad wad;
  // The header takes the first 12 bytes.
  int32_t at = 12;
  uint32_t seed = 1;
  for (const auto& [name, size] : entries) {
    // The seed advances for entries of size 0 too, so a lump's content follows from its index: the
    // lump at index i holds pattern(size, i + 1).
    wad.lumps.push_back({name, at, size, pattern(static_cast<size_t>(size), seed++)});
    // An entry of size 0 adds neither size nor gap. With a gap of 4, HEAD ends at 20, and both
    // E1M1 and THINGS start at 24.
    if (size > 0) at += size + gap;
  }
  // Any gap after the last lump counts as well: TAIL at 524 with 150 bytes and a gap of 4 puts the
  // directory at 678, while without gaps it is 480 + 150 = 630.
  wad.dir_offset = at;
  wad.bytes = assemble(wad.lumps, wad.dir_offset, {}, id);
  return wad;
}

// A lump before the level, level E1M1 at index 1, a size-0 entry and a lump
// after it: 14 entries.
const std::vector<std::pair<std::string, int32_t>> kFixture = {
    {"HEAD", 8},      {"E1M1", 0},     {"THINGS", 20}, {"LINEDEFS", 28}, {"SIDEDEFS", 60},
    {"VERTEXES", 16}, {"SEGS", 48},    {"SSECTORS", 8}, {"NODES", 56},    {"SECTORS", 208},
    {"REJECT", 4},    {"BLOCKMAP", 12}, {"F_END", 0},   {"TAIL", 150}};
constexpr int32_t kFixtureLevel = 1;
// Index of the size-0 entry F_END, the first one after the level's BLOCKMAP.
constexpr int32_t kFEnd = 12;

// 'R': back to back. 'G': 4 bytes after every lump, an IWAD. 'Z': as 'R'
// with the size-0 entry after the BLOCKMAP at offset 0.
Wad fixture(char kind) {
  if (kind == 'G') return packed(kFixture, 4, "IWAD");
  Wad wad = packed(kFixture);
  if (kind == 'Z') {
    wad.lumps[kFEnd].offset = 0;
    // packed has already built the image with the old offset, so it is assembled again to bring
    // the changed entry into the directory.
    wad.bytes = assemble(wad.lumps, wad.dir_offset);
  }
  return wad;
}

// Brings the global workspace back to its state before any search. The level is set by hand
// because release() leaves it alone. A search starts 11 entries after the current level, so -11
// makes the next wad_read begin at entry 0.
void reset_workspace() {
  WInfo.release();
  WInfo.header = {};
  WInfo.level = -11;
  WInfo.episode = 0;
  WInfo.mission = 0;
}

// Installs a rebuilt lump for the current level, as the driver does.
void install(int32_t position, const Bytes& bytes) {
  // Needs a successful wad_read first: that sizes the arrays and sets the level. With the level
  // still at -11 the sum would be negative and turn into a huge index here.
  const size_t e = static_cast<size_t>(WInfo.level + position);
  WInfo.lump_data[e] = bytes;
  // Integer division, so a partial record at the end is not counted, though its bytes are kept in
  // the lump.
  WInfo.entry_count[e] = static_cast<int32_t>(bytes.size()) / datasize[position];
  // Only the output directory gets the new size. The input directory keeps describing the file as
  // it was read, so the old and new sizes stay available side by side.
  WInfo.dir_out[e].size = static_cast<int32_t>(bytes.size());
  WInfo.lump_changed[e] = 1;
}

// The directory of an image, read by the test itself.
struct Listed {
  std::string name;
  int32_t offset;
  int32_t size;
};

// Parses the directory without wad_read, so that what wad_write produced is not checked with the
// reader under test. An image whose directory does not fit gives an empty list, which callers
// notice by comparing the number of entries.
std::vector<Listed> directory_of(const Bytes& image) {
  std::vector<Listed> out;
  if (image.size() < 12) return out;
  const int32_t count = get_le32(image, 4);
  const int32_t dir = get_le32(image, 8);
  // The product is formed in size_t because 16 times a large 32-bit count would overflow an int.
  if (count < 0 || dir < 0 || static_cast<size_t>(dir) + 16 * static_cast<size_t>(count) > image.size()) return out;
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(dir) + 16 * static_cast<size_t>(i);
    const char* name = reinterpret_cast<const char*>(image.data() + at + 8);
    // strnlen stops at eight, since a full-length name has no NUL and the next entry's bytes
    // follow it directly.
    out.push_back({std::string(name, strnlen(name, 8)), get_le32(image, at), get_le32(image, at + 4)});
  }
  return out;
}

// WInfo is a global that outlives a test, and its level decides where the next search starts.
// Resetting on both sides keeps a test from depending on the one before it, even when that one
// stopped at a failed assertion.
class Levelio : public testing::Test {
 protected:
  void SetUp() override { reset_workspace(); }
  void TearDown() override { reset_workspace(); }
};

// ---------------------------------------------------------------- records

// Swapping converts exactly the numeric fields of every whole record; names,
// REJECT bytes and a partial record at the end stay as they are.
TEST_F(Levelio, SwapFieldsTurnsEveryNumberOfEachRecordLayout) {
  // One row per lump position. Bytes that no offset in `numbers` covers, such as the texture names
  // at 4 to 27 of a SIDEDEFS record, must come through unchanged.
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
    // Two whole records are followed by the longest possible partial one. For THINGS that is 20 +
    // 9 = 29 bytes, of which the last nine must not be swapped. With a record size of 1 there is
    // no partial record.
    const size_t whole = 2 * layout.record;
    const Bytes original = pattern(whole + layout.record - 1, 7 + static_cast<uint32_t>(layout.position));
    Bytes bytes = original;
    lump_swap_fields(bytes, layout.position);
    Bytes want = original;
    // Builds the expected bytes independently by exchanging the two bytes of each listed field,
    // and stops at the last whole record.
    for (size_t base = 0; base < whole; base += layout.record) {
      for (size_t at : layout.numbers) std::swap(want[base + at], want[base + at + 1]);
    }
    EXPECT_EQ(bytes, want);
  }
}

TEST_F(Levelio, BswapConvertsOnlyOnABigEndianHost) {
  // Three entries, indices 0 to 2, of which only entry 1 gets data. That leaves an entry without
  // data and an index beyond the arrays to try.
  WInfo.allocate(3);
  const Bytes segs = pattern(24, 3);
  WInfo.lump_data[1] = segs;
  wad_bswap(0, kPosMarker);  // no data
  wad_bswap(1, kPosSegs);
  wad_bswap(7, kPosSegs);  // no such entry
  Bytes want = segs;
  // On a little-endian host `want` stays equal to the input, so there the test shows that the call
  // changes nothing.
  if constexpr (std::endian::native == std::endian::big) lump_swap_fields(want, kPosSegs);
  EXPECT_EQ(*WInfo.lump_data[1], want);
  // An entry without data must stay without a value, which is not the same as becoming an empty
  // buffer.
  EXPECT_FALSE(WInfo.lump_data[0].has_value());
}

// ---------------------------------------------------------------- FileImage

TEST_F(Levelio, FileImageBehavesAsABinaryStream) {
  FileImage image("img", {1, 2, 3, 4, 5});
  uint8_t buf[8] = {};
  image.seek(3);
  EXPECT_EQ(image.read(buf, 8), 2u);  // a short read stops at the end
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(image.tell(), 5);
  EXPECT_EQ(image.read(buf, 1), 0u);
  image.seek(-4);  // refused: the position stays
  EXPECT_EQ(image.tell(), 5);

  image.seek(1);
  const uint8_t two[2] = {9, 9};
  image.write(two, 2);  // inside: the size stays
  EXPECT_EQ(image.bytes(), (Bytes{1, 9, 9, 4, 5}));
  EXPECT_EQ(image.tell(), 3);

  // The size was 5, so this write makes it 10: bytes 5 to 7 are the zero gap and 8 to 9 the data.
  image.seek(8);
  image.write(two, 2);  // past the end: the gap reads as zeros
  EXPECT_EQ(image.bytes(), (Bytes{1, 9, 9, 4, 5, 0, 0, 0, 9, 9}));
  // Moving beyond the end is allowed and changes nothing by itself; the size stays 10.
  image.seek(20);
  image.write(two, 0);  // writing nothing does not extend the file
  EXPECT_EQ(image.size(), 10);

  image.rewind();
  EXPECT_EQ(image.tell(), 0);
  image.truncate();
  EXPECT_EQ(image.size(), 0);
}

// A copy inside one image or between two reads exactly what a read into a
// buffer would (zeros past the end), then writes it.
TEST_F(Levelio, FileImageCopyIsAReadThenAWrite) {
  // `to` is set by a seek before the copy, while `from` is passed to copy_from, so the source
  // position plays no part in the call.
  struct Case {
    int64_t from;
    size_t n;
    int64_t to;
    Bytes same_image;  // copied within {1, 2, 3, 4, 5}
  };
  const std::vector<Case> cases = {
      {0, 3, 2, {1, 2, 1, 2, 3}},           // overlapping, forward
      {2, 3, 0, {3, 4, 5, 4, 5}},           // overlapping, backward
      {3, 4, 6, {1, 2, 3, 4, 5, 0, 4, 5, 0, 0}},  // past the end: zeros, and the gap too
      {9, 2, 1, {1, 0, 0, 4, 5}},           // nothing to read
      {1, 0, 9, {1, 2, 3, 4, 5}},           // nothing at all
  };
  for (const Case& c : cases) {
    FileImage image("img", {1, 2, 3, 4, 5});
    image.seek(c.to);
    // Source and destination are the same object, so overlap matters. Copying 3 bytes from 0 to 2
    // must give 1 2 1 2 3; a plain forward byte loop would read back its own output and give 1 2 1
    // 2 1.
    image.copy_from(image, c.from, c.n);
    EXPECT_EQ(image.bytes(), c.same_image) << c.from << " " << c.n << " " << c.to;

    // The same copy between two images matches a read and a write.
    const FileImage source("src", {1, 2, 3, 4, 5});
    FileImage copied("out", {7, 7});
    FileImage written("out", {7, 7});
    copied.seek(c.to);
    copied.copy_from(source, c.from, c.n);
    // A copy, because `source` is const and reading moves the position. The zeroed buffer supplies
    // the zeros for whatever a short read leaves unfilled.
    FileImage reader = source;
    Bytes buffer(c.n, 0);
    reader.seek(c.from);
    reader.read(buffer.data(), buffer.size());
    written.seek(c.to);
    written.write(buffer.data(), buffer.size());
    EXPECT_EQ(copied.bytes(), written.bytes()) << c.from << " " << c.n << " " << c.to;
  }
}

// ---------------------------------------------------------------- wad_read

// A file of `count` entries of two bytes each, markers of size 0 at the
// given indices.
Wad with_markers(int32_t count, const std::vector<std::pair<int32_t, std::string>>& markers) {
  std::vector<std::pair<std::string, int32_t>> entries;
  // Names of the form LUMPn do not match a level marker, so a search can stop only at the markers
  // set below.
  for (int32_t i = 0; i < count; ++i) entries.push_back({"LUMP" + std::to_string(i), 2});
  // Replaces entries and adds none: `count` stays the length of the directory, and each index must
  // be below it.
  for (const auto& [index, name] : markers) entries[static_cast<size_t>(index)] = {name, 0};
  return packed(entries);
}

TEST_F(Levelio, ReadSearchesMarkersInDirectoryOrder) {
  struct Found {
    int32_t level, episode, mission;
  };
  struct Case {
    const char* what;
    int32_t count;
    std::vector<std::pair<int32_t, std::string>> markers;
    int32_t episode, mission;  // requested
    std::vector<Found> found;  // by successive calls; the call after them returns 0
    size_t warnings;
  };
  // A marker counts as a level only if ten entries follow it and none of those is a marker. With
  // 16 entries and markers at 0 and 5, entry 0 is turned down because 5 lies among entries 1 to
  // 10, while entry 5 has exactly ten after it, 6 to 15. A marker that the request passes over is
  // not examined, so it gives no warning.
  const std::vector<Case> cases = {
      {"entry 0 is E1M1", 11, {{0, "E1M1"}}, 0, 0, {{0, 1, 1}}, 0},
      {"E1M1 is skipped for E2M1", 11, {{0, "E1M1"}}, 2, 1, {}, 0},
      {"markers at 0 and 11, third call starts at 22", 22, {{0, "E1M1"}, {11, "E1M2"}}, 0, 0, {{0, 1, 1}, {11, 1, 2}}, 0},
      {"the next search starts 11 after the level", 23, {{1, "E1M1"}, {12, "E2M3"}}, 0, 0, {{1, 1, 1}, {12, 2, 3}}, 0},
      {"the request picks its level", 33, {{0, "E1M1"}, {11, "E1M2"}, {22, "E1M3"}}, 1, 2, {{11, 1, 2}}, 0},
      {"E0M0 without a request", 11, {{0, "E0M0"}}, 0, 0, {{0, 0, 0}}, 0},
      {"E0M0 is not E1M1", 11, {{0, "E0M0"}}, 1, 1, {}, 0},
      {"a marker among the last ten entries", 16, {{0, "E1M1"}, {11, "E1M2"}}, 0, 0, {{0, 1, 1}}, 1},
      {"a marker holding another among its ten", 16, {{0, "E1M1"}, {5, "E1M2"}}, 0, 0, {{5, 1, 2}}, 1},
      {"the requested marker holds another", 16, {{0, "E1M1"}, {5, "E1M2"}}, 1, 1, {}, 1},
      {"a marker not requested is not judged", 16, {{0, "E1M1"}, {5, "E1M2"}}, 1, 2, {{5, 1, 2}}, 0},
      {"no directory entries", 0, {}, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the level left by the previous row would decide where this row's search
    // starts.
    reset_workspace();
    FileImage image("search.wad", with_markers(c.count, c.markers).bytes);
    // One report serves all calls of a row, so the warnings are counted over the whole run of
    // searches.
    ReadReport report;
    for (const Found& f : c.found) {
      ASSERT_EQ(wad_read(image, c.episode, c.mission, kLoadMask, &report), 1);
      EXPECT_EQ(WInfo.level, f.level);
      EXPECT_EQ(WInfo.episode, f.episode);
      EXPECT_EQ(WInfo.mission, f.mission);
      // Frees the arrays but keeps WInfo.level, from which the next call goes on 11 entries
      // further.
      WInfo.release();
    }
    // A search that finds nothing must not move the level: it stays at the last one found, or at
    // -11 if there was none.
    const int32_t last = c.found.empty() ? -11 : c.found.back().level;
    EXPECT_EQ(wad_read(image, c.episode, c.mission, kLoadMask, &report), 0);
    EXPECT_EQ(WInfo.level, last);
    EXPECT_EQ(WInfo.dir_out.size(), static_cast<size_t>(c.count));  // fresh arrays stay
    EXPECT_EQ(report.warnings.size(), c.warnings);
    EXPECT_TRUE(report.error.empty());
  }
}

TEST_F(Levelio, MarkerTestReadsTheNameAsText) {
  struct Case {
    // Exactly the eight bytes of a directory name. The literals are shorter, so the rest of the
    // field is zero.
    const char name[8];
    bool level;
    int32_t episode, mission;
  };
  // The accepted form is E, one digit, M, one digit, with anything after that ignored: E1M10 reads
  // as episode 1, mission 1. Blanks may stand directly before a digit, but not before the E or the
  // M. A second episode digit, as in E12M3, or a sign fails the match.
  const Case cases[] = {
      {"E1M1", true, 1, 1},     {"E1M1X", true, 1, 1},   {"E1M10", true, 1, 1},
      {"E 1M 2", true, 1, 2},   {"E9M8", true, 9, 8},    {"E0M0", true, 0, 0},
      {"E1M", false, 0, 0},     {"e1m1", false, 0, 0},   {"E12M3", false, 0, 0},
      {"EXM1", false, 0, 0},    {"E-1M1", false, 0, 0},  {" E1M1", false, 0, 0},
      {"E1 M1", false, 0, 0},   {"E1\0M1", false, 0, 0}, {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, strnlen(c.name, 8)));
    reset_workspace();
    // Eleven entries give entry 0 the ten lumps it needs, so that the name alone decides the
    // outcome.
    Wad wad = with_markers(11, {});
    // The explicit length copies NULs too. Without it the row with a NUL inside the name would
    // reach the directory cut short, and the bytes after the NUL would go untested.
    wad.lumps[0].name.assign(c.name, 8);
    FileImage image("names.wad", assemble(wad.lumps, wad.dir_offset));
    ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), c.level ? 1 : 0);
    if (c.level) {
      EXPECT_EQ(WInfo.episode, c.episode);
      EXPECT_EQ(WInfo.mission, c.mission);
    }
  }
  // Eight name bytes with no NUL: the text ends with the field.
  reset_workspace();
  Wad wad = with_markers(11, {});
  wad.lumps[0].name = "E3M7ABCD";
  wad.lumps[1].name = "99999999";  // the bytes that follow the name in memory
  FileImage image("names.wad", assemble(wad.lumps, wad.dir_offset));
  ASSERT_EQ(wad_read(image, 3, 7, kLoadMask), 1);
}

TEST_F(Levelio, ReadLoadsTheMaskedLumpsAndCountsEveryEntry) {
  const std::vector<std::pair<std::string, int32_t>> entries = {
      {"HEAD", 5},     {"E2M4", 0},   {"THINGS", 100}, {"LINEDEFS", 141}, {"SIDEDEFS", 61}, {"VERTEXES", 10},
      {"SEGS", 25},    {"SSECTORS", 9}, {"NODES", 57},  {"SECTORS", 27},   {"REJECT", 7},    {"BLOCKMAP", 13},
      {"TAIL", 3}};
  const Wad wad = packed(entries);
  FileImage image("counts.wad", wad.bytes);
  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
  ASSERT_EQ(WInfo.level, 1);
  // The sizes above are mostly one or more bytes past a whole number of records, to show that
  // counts round down: LINEDEFS 141 / 14 = 10, SECTORS 27 / 26 = 1, BLOCKMAP 13 / 2 = 6. HEAD and
  // TAIL lie outside the level and the marker has no records, so they count 0.
  const std::array<int32_t, 13> counts = {0, 0, 10, 10, 2, 2, 2, 2, 2, 1, 7, 6, 0};
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WInfo.entry_count[i], counts[i]);
    EXPECT_EQ(WInfo.lump_changed[i], 0);
    EXPECT_EQ(WInfo.dir_in[i].offset, wad.lumps[i].offset);
    EXPECT_EQ(WInfo.dir_out[i].size, wad.lumps[i].size);
    // The level is at 1, so the mask's positions 2 and 4 are entries 3 and 5. Entries that were
    // not asked for still get a count, yet hold no data.
    if (i == 3 || i == 5) {
      ASSERT_TRUE(WInfo.lump_data[i].has_value());
      EXPECT_EQ(*WInfo.lump_data[i], wad.lumps[i].data);  // all 141 bytes of LINEDEFS
    } else {
      EXPECT_FALSE(WInfo.lump_data[i].has_value());
    }
  }
  EXPECT_EQ(WInfo.header.lump_count, 13);
  EXPECT_EQ(WInfo.header.dir_offset, wad.dir_offset);

  // Every position: the marker of size 0 becomes an empty buffer.
  reset_workspace();
  // Finds the same level again because the reset put the search back to entry 0; this time episode
  // 2, mission 4 is asked for by number.
  ASSERT_EQ(wad_read(image, 2, 4, kAllLumps), 1);
  for (size_t i = 1; i <= 11; ++i) {
    ASSERT_TRUE(WInfo.lump_data[i].has_value());
    EXPECT_EQ(*WInfo.lump_data[i], wad.lumps[i].data);
  }
  EXPECT_TRUE(WInfo.lump_data[1]->empty());
  // A full mask still covers the level alone: the lumps before and after it are not loaded.
  EXPECT_FALSE(WInfo.lump_data[0].has_value());
  EXPECT_FALSE(WInfo.lump_data[12].has_value());
}

TEST_F(Levelio, ReadZeroFillsALumpThatRunsPastTheEnd) {
  // Directory first, then the level; the file ends 10 bytes into VERTEXES.
  Wad wad = packed(kFixture);
  // The directory takes 12 to 235 (14 entries of 16 bytes), so the lumps start at 236. With the
  // directory in front, cutting the end of the file removes lump data and leaves every entry
  // readable.
  int32_t at = 12 + 16 * static_cast<int32_t>(wad.lumps.size());
  for (Lump& lump : wad.lumps) {
    lump.offset = at;
    at += lump.size;
  }
  Bytes bytes = assemble(wad.lumps, 12);
  const int32_t vertexes = wad.lumps[5].offset;
  bytes.resize(static_cast<size_t>(vertexes + 10));
  FileImage image("short.wad", bytes);
  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
  Bytes want = wad.lumps[5].data;
  // VERTEXES has 16 bytes in the directory and 10 in the file, so bytes 10 to 15 must read as
  // zero.
  std::fill(want.begin() + 10, want.end(), 0);
  EXPECT_EQ(*WInfo.lump_data[5], want);
  EXPECT_EQ(*WInfo.lump_data[3], wad.lumps[3].data);
  // The count follows the directory's size, 16 / 4 = 4, and not the ten bytes that are present.
  EXPECT_EQ(WInfo.entry_count[5], 4);
}

// A header or directory that cannot be trusted refuses the file with a
// reason; an empty directory is simply no level.
TEST_F(Levelio, ReadRefusesImpossibleHeadersAndEntries) {
  struct Case {
    const char* what;
    int32_t lump_count;
    int32_t dir_offset;
    size_t file_size;
    int32_t entry_offset;  // of the one entry at offset 12, when the file holds it
    int32_t entry_size;
    bool refused;
  };
  // The entry count must be multiplied in more than 32 bits: 0x10000001 * 16 is 0x100000010, which
  // cut to 32 bits is 16 and would seem to fit, as 12 + 16 = 28. With a count of 0 the directory
  // offset does not matter. A file of four bytes has the rest of its header read as zeros, which
  // also means no entries.
  const Case cases[] = {
      {"negative lump count", -1, 12, 28, 0, 0, true},
      {"directory before the file", 1, -4, 28, 0, 0, true},
      {"directory past the end", 2, 12, 28, 0, 0, true},
      {"absurd count and offset", INT32_MAX, INT32_MAX, 28, 0, 0, true},
      {"count that overflows 32 bits", 0x10000001, 12, 28, 0, 0, true},
      {"negative entry offset", 1, 12, 28, -1, 0, true},
      {"negative entry size", 1, 12, 28, 12, -5, true},
      {"directory ending at the end", 1, 12, 28, 0, 0, false},
      {"empty directory before the file", 0, -7, 12, 0, 0, false},
      {"empty directory far past the end", 0, INT32_MAX, 12, 0, 0, false},
      {"only the four bytes IWAD", 0, 0, 4, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_workspace();
    // At least 12 bytes at first so that the header fields can be written; the resize further down
    // then cuts the file to the size the row asks for.
    Bytes bytes(std::max<size_t>(c.file_size, 12), 0);
    std::memcpy(bytes.data(), "IWAD", 4);
    put_le32(bytes, 4, c.lump_count);
    put_le32(bytes, 8, c.dir_offset);
    if (bytes.size() >= 28) {
      put_le32(bytes, 12, c.entry_offset);
      put_le32(bytes, 16, c.entry_size);
    }
    bytes.resize(c.file_size);
    FileImage image("bad.wad", bytes);
    ReadReport report;
    EXPECT_EQ(wad_read(image, 0, 0, kLoadMask, &report), 0);
    EXPECT_EQ(WInfo.level, -11);
    if (c.refused) {
      // The message starts with the file name and stays on one line, so a caller can print it as
      // it is.
      EXPECT_NE(report.error.find("bad.wad: "), std::string::npos) << report.error;
      EXPECT_EQ(report.error.find('\n'), std::string::npos);
      // A refused file must leave no directory in the workspace, unlike a search that merely finds
      // no level.
      EXPECT_TRUE(WInfo.dir_out.empty());
    } else {
      EXPECT_EQ(report.error, "");
    }
  }
}

TEST_F(Levelio, WarningsNameTheFileTheMarkerAndWhy) {
  FileImage image("maps.wad", with_markers(16, {{0, "E1M1"}, {11, "E1M2"}}).bytes);
  ReadReport report;
  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask, &report), 1);
  WInfo.release();
  // Starts at entry 11, which is a marker with only entries 12 to 15 behind it. The first call
  // stopped at entry 0 and never reached it, so the report ends up with a single warning.
  EXPECT_EQ(wad_read(image, 0, 0, kLoadMask, &report), 0);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0],
            "maps.wad: entry 11 (E1M2) is not a level: only 4 directory entries follow it, a level needs ten");

  reset_workspace();
  FileImage nested("maps.wad", with_markers(16, {{0, "E1M1"}, {5, "E1M2"}}).bytes);
  ReadReport second;
  // The first call already warns: it turns down entry 0, goes on and succeeds with entry 5.
  ASSERT_EQ(wad_read(nested, 0, 0, kLoadMask, &second), 1);
  ASSERT_EQ(second.warnings.size(), 1u);
  EXPECT_EQ(second.warnings[0],
            "maps.wad: entry 0 (E1M1) is not a level: entry 5 (E1M2), another level marker, lies among its ten lumps");
}

// ---------------------------------------------------------------- wad_write

constexpr std::array<int32_t, 5> kRebuilt = {kPosVertexes, kPosSegs, kPosSsectors, kPosNodes, kPosBlockmap};

// `sizes` is in the order of kRebuilt, which the test walks with the same index. `offsets` has one
// value for each of the fixture's 14 entries.
struct LayoutCase {
  const char* what;
  char fixture;
  int32_t in_place;
  std::array<int32_t, 5> sizes;     // new VERTEXES, SEGS, SSECTORS, NODES, BLOCKMAP
  // In 'R', NODES at 200 growing to 156 bytes ends at 356, so SECTORS and all after it move up by
  // 100. In 'G' the 4-byte gap absorbs part of the growth: NODES at 228 ends at 384, so SECTORS
  // goes from 288 to 384, a shift of 96.
  std::array<int32_t, 14> offsets;  // where every entry must be
  // The end of the last lump, with no gap: 480 + 150 = 630, or 620 + 150 = 770 when TAIL has
  // moved.
  int32_t dir_offset;
};

// Input offsets:  R {12,20,20,40,68,128,144,192,200,256,464,468,480,480}, directory 630
//                 G {12,24,24,48,80,144,164,216,228,288,500,508,524,524}, directory 678
const LayoutCase kLayouts[] = {
    {"everything fits", 'R', 1, {16, 48, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"NODES grows by 100: later lumps move up, copied from the end", 'R', 1, {16, 48, 8, 156, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 356, 564, 568, 580, 580}, 730},
    {"SEGS shrinks by 24: nothing moves, its old tail stays", 'R', 1, {16, 24, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"everything shrinks: nothing moves", 'R', 1, {12, 24, 4, 28, 4},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"VERTEXES grows into its gap; the directory follows TAIL directly", 'G', 1, {20, 48, 8, 56, 12},
     {12, 24, 24, 48, 80, 144, 164, 216, 228, 288, 500, 508, 524, 524}, 674},
    {"NODES grows by 100 past its gap: gaps kept", 'G', 1, {16, 48, 8, 156, 12},
     {12, 24, 24, 48, 80, 144, 164, 216, 228, 384, 596, 604, 620, 620}, 770},
    {"size 0 at offset 0 lands behind the BLOCKMAP", 'Z', 1, {16, 48, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"size 0 at offset 0 after a shrunk BLOCKMAP: the next lump stays", 'Z', 1, {16, 48, 8, 56, 8},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 476, 480}, 630},
    {"size 0 at offset 0 when NODES grows", 'Z', 1, {16, 48, 8, 156, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 356, 564, 568, 580, 580}, 730},
    {"separate output, NODES grows by 100", 'R', 0, {16, 48, 8, 156, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 356, 564, 568, 580, 580}, 730},
    {"separate output drops the gaps", 'G', 0, {16, 48, 8, 156, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 356, 564, 568, 580, 580}, 730},
    {"separate output, size 0 at offset 0", 'Z', 0, {16, 24, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 168, 176, 232, 440, 444, 456, 456}, 606},
};

TEST_F(Levelio, WriteLaysOutTheFile) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    reset_workspace();
    const Wad wad = fixture(c.fixture);
    FileImage input("layout.wad", wad.bytes);
    FileImage fresh("out.wad", {});
    // In place, input and output are the same object, so wad_write may overwrite bytes it has yet
    // to read; the separate output starts empty.
    FileImage& output = c.in_place ? input : fresh;
    ASSERT_EQ(wad_read(input, 0, 0, kLoadMask), 1);
    ASSERT_EQ(WInfo.level, kFixtureLevel);

    std::vector<Lump> want = wad.lumps;
    for (size_t k = 0; k < kRebuilt.size(); ++k) {
      const size_t e = static_cast<size_t>(kFixtureLevel + kRebuilt[k]);
      // Seeds from 1000 on keep the new bytes apart from the fixture's own, whose seeds run from 1
      // to 14, so a lump left unwritten shows up.
      const Bytes data = pattern(static_cast<size_t>(c.sizes[k]), 1000 + static_cast<uint32_t>(kRebuilt[k]));
      install(kRebuilt[k], data);
      want[e].size = c.sizes[k];
      want[e].data = data;
    }
    for (size_t i = 0; i < want.size(); ++i) want[i].offset = c.offsets[i];

    ASSERT_EQ(wad_write(input, output, c.in_place), 1);
    // In place the file keeps every byte that nothing was written over.
    const Bytes expected = assemble(want, c.dir_offset, c.in_place ? wad.bytes : Bytes{}, c.fixture == 'G' ? "IWAD" : "PWAD");
    // Comparing the whole file also catches stray writes and a wrong length. When the directory
    // moves from 678 to 674, the last four bytes of the old one stay at the end, and the file
    // keeps its 902 bytes.
    EXPECT_TRUE(same_bytes(output.bytes(), expected));
    if (!c.in_place) {
      EXPECT_EQ(input.bytes(), wad.bytes);
    }
    // A successful write empties the workspace, so whatever a test still needs from it must be
    // copied beforehand.
    EXPECT_TRUE(WInfo.dir_out.empty() && WInfo.lump_data.empty() && WInfo.lump_changed.empty());
  }
}

TEST_F(Levelio, WriteKeepsTheStaleTailOfAShrunkLump) {
  const Wad wad = fixture('R');
  FileImage image("stale.wad", wad.bytes);
  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
  install(kPosSegs, pattern(24, 77));
  ASSERT_EQ(wad_write(image, image, 1), 1);
  const Bytes& old_segs = wad.lumps[6].data;
  // SEGS starts at 144 with 48 bytes. The new 24 end at 168, and from there the old second half is
  // still in the file, although the directory now says 24.
  EXPECT_EQ(bytes_at(image.bytes(), 144, 24), pattern(24, 77));
  EXPECT_EQ(bytes_at(image.bytes(), 168, 24), Bytes(old_segs.begin() + 24, old_segs.end()));
  EXPECT_EQ(directory_of(image.bytes())[6].size, 24);
}

TEST_F(Levelio, InPlacePassesReadTheRewrittenFile) {
  // Takes the marker through BLOCKMAP, entries 1 to 11 of the fixture; the end iterator leaves out
  // F_END.
  std::vector<std::pair<std::string, int32_t>> entries(kFixture.begin() + 1, kFixture.begin() + 12);
  // A separate copy, because inserting a vector's own range into itself is not allowed: growing it
  // would invalidate the iterators.
  const std::vector<std::pair<std::string, int32_t>> second(entries);
  entries.insert(entries.end(), second.begin(), second.end());
  entries[11].first = "E1M2";
  const Wad wad = packed(entries);
  FileImage image("two.wad", wad.bytes);

  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
  // NODES had 56 bytes, so 256 adds 200, and the whole second level shifts by that much.
  install(kPosNodes, pattern(256, 5));  // everything after it moves up by 200
  ASSERT_EQ(wad_write(image, image, 1), 1);
  // The level is still 0, so this search starts at entry 11 and reads the directory that the write
  // just produced. Had it used the old offsets, entry 13, the second LINEDEFS, would be read 200
  // bytes too early.
  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
  EXPECT_EQ(WInfo.level, 11);
  EXPECT_EQ(WInfo.mission, 2);
  EXPECT_EQ(WInfo.dir_in[13].offset, wad.lumps[13].offset + 200);
  EXPECT_EQ(*WInfo.lump_data[13], wad.lumps[13].data);
  EXPECT_EQ(*WInfo.lump_data[15], wad.lumps[15].data);
  ASSERT_EQ(wad_write(image, image, 1), 1);
  // Starts at 11 + 11 = 22, the number of entries, so nothing is left to find and the level stays
  // at 11.
  EXPECT_EQ(wad_read(image, 0, 0, kLoadMask), 0);
  EXPECT_EQ(WInfo.level, 11);
}

TEST_F(Levelio, WriteRefusesOffsetsBeyondThirtyTwoBits) {
  // TAIL claims almost 2 GiB past the end of the file; NODES growing pushes it out of reach.
  Wad wad = fixture('R');
  // TAIL starts at 480, so it ends at INT32_MAX - 50, which is still valid on reading. NODES
  // growing by 100 would put that end at INT32_MAX + 50. The file itself stays small, as only 150
  // bytes of data are stored.
  wad.lumps[13].size = INT32_MAX - 480 - 50;
  wad.bytes = assemble(wad.lumps, wad.dir_offset);
  FileImage image("huge.wad", wad.bytes);
  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
  install(kPosNodes, pattern(156, 9));
  EXPECT_EQ(wad_write(image, image, 1), 0);
  // The refusal has to come before the first byte is written, or the input would be left half
  // rewritten.
  EXPECT_EQ(image.bytes(), wad.bytes);
  FileImage fresh("out.wad", {});
  // No read or install comes between the two writes, so this one works on the lumps the refused
  // write left in the workspace.
  EXPECT_EQ(wad_write(image, fresh, 0), 0);
  EXPECT_EQ(fresh.size(), 0);
}

// Irregular inputs: whatever their layout, every lump ends up where the
// directory says with the bytes it had (or its new bytes), no lump moves
// below its input offset in place or into the header, and in place the file
// never shrinks.
struct Irregular {
  const char* what;
  Wad wad;
};

std::vector<Irregular> irregular_inputs() {
  std::vector<Irregular> out;
  const Wad base = packed(kFixture);
  // Takes the file by value, so `base` stays regular for the next block. A `cut` of 0 means no
  // cut; otherwise the image is shortened after assembly, with the directory still claiming the
  // full sizes.
  auto rebuild = [](Wad wad, int32_t dir_offset, size_t cut = 0) {
    wad.dir_offset = dir_offset;
    wad.bytes = assemble(wad.lumps, dir_offset);
    if (cut != 0) wad.bytes.resize(cut);
    return wad;
  };
  {
    // Entry 0 at offset 0 over the header, the marker at 0, THINGS at 12,
    // and a size-0 entry at 0 after the BLOCKMAP.
    Wad wad = base;
    wad.lumps[0].offset = 0;
    // HEAD keeps its size of 8 but has no bytes of its own: it reads the first eight bytes of the
    // header. The output must carry those original bytes to a place behind the header, even though
    // the header itself is rewritten.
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
    Wad wad = base;
    const int32_t gaps[] = {0, 100, 3, 0, 7, 1, 0, 1000, 2, 5, 0, 0, 64, 9};
    int32_t at = 12;
    for (size_t i = 0; i < wad.lumps.size(); ++i) {
      wad.lumps[i].offset = at;
      // Here the gap applies after entries of size 0 as well, unlike in packed: the empty marker
      // is followed by 100 unused bytes.
      at += wad.lumps[i].size + gaps[i];
    }
    out.push_back({"gaps", rebuild(wad, at)});
  }
  {
    // SSECTORS shares HEAD's bytes, a second TAIL shares TAIL's.
    Wad wad = base;
    // Both lumps have 8 bytes, so SSECTORS reads HEAD's data whole. Its offset now lies below that
    // of the lumps before it in the directory.
    wad.lumps[7].offset = wad.lumps[0].offset;
    wad.lumps[7].data = wad.lumps[0].data;
    Lump copy = wad.lumps[13];
    copy.name = "TAIL2";
    // Appended at the end, so the indices of the level's lumps do not change.
    wad.lumps.push_back(copy);
    out.push_back({"shared data", rebuild(wad, base.dir_offset)});
  }
  {
    Wad wad = base;
    int32_t at = 12;
    // Tests and then decrements, so the unsigned index ends the loop at 0 without wrapping. TAIL
    // comes first in the file, at 12, and HEAD last.
    for (size_t i = wad.lumps.size(); i-- > 0;) {
      wad.lumps[i].offset = at;
      at += wad.lumps[i].size;
    }
    out.push_back({"lumps in reverse order", rebuild(wad, at)});
  }
  {
    Wad wad = base;
    int32_t at = 12;
    for (Lump& lump : wad.lumps) {
      lump.offset = at;
      // The next lump begins over the last four bytes of this one. Lumps of four bytes or fewer do
      // not advance at all, and the lower bound keeps empty ones from stepping backwards.
      at += std::max(lump.size - 4, 0);
    }
    // The last step also went four bytes short, so the true end of TAIL is `at + 4`.
    out.push_back({"each lump overlaps the next", rebuild(wad, at + 4)});
  }
  {
    // The directory first, the file cut inside SECTORS.
    Wad wad = base;
    int32_t at = 12 + 16 * static_cast<int32_t>(wad.lumps.size());
    for (Lump& lump : wad.lumps) {
      lump.offset = at;
      at += lump.size;
    }
    // Entry 9 is SECTORS, kept for 50 of its 208 bytes. The lumps after it lie wholly past the end
    // and read as zeros.
    out.push_back({"truncated", rebuild(wad, 12, static_cast<size_t>(wad.lumps[9].offset + 50))});
  }
  return out;
}

TEST_F(Levelio, WriteKeepsEveryLumpOfIrregularInputs) {
  struct Change {
    const char* what;
    std::array<int32_t, 5> sizes;  // new VERTEXES, SEGS, SSECTORS, NODES, BLOCKMAP; -1 keeps it
  };
  const Change changes[] = {
      {"grow and shrink", {24, 36, 8, 156, 8}},
      {"all shrink", {12, 24, 4, 28, 4}},
      {"nothing rebuilt", {-1, -1, -1, -1, -1}},
  };
  for (const Irregular& input : irregular_inputs()) {
    for (const Change& change : changes) {
      for (const int32_t in_place : {1, 0}) {
        SCOPED_TRACE(std::string(input.what) + ", " + change.what + (in_place ? ", in place" : ", separate"));
        reset_workspace();
        const Bytes& original = input.wad.bytes;
        FileImage image("irregular.wad", original);
        FileImage fresh("out.wad", {});
        FileImage& output = in_place ? image : fresh;
        ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
        ASSERT_EQ(WInfo.level, kFixtureLevel);
        // A copy, because wad_write releases the workspace and the offsets are needed afterwards.
        const std::vector<DirEntry> in = WInfo.dir_in;
        std::vector<Bytes> want;
        // The expected bytes come from the finished image and not from the lumps' own data, since
        // in some inputs lumps overlap, share bytes or are cut off.
        for (const DirEntry& entry : in) want.push_back(bytes_at(original, entry.offset, entry.size));
        for (size_t k = 0; k < kRebuilt.size(); ++k) {
          if (change.sizes[k] < 0) continue;
          const Bytes data = pattern(static_cast<size_t>(change.sizes[k]), 500 + static_cast<uint32_t>(k));
          install(kRebuilt[k], data);
          want[static_cast<size_t>(kFixtureLevel + kRebuilt[k])] = data;
        }

        ASSERT_EQ(wad_write(image, output, in_place), 1);
        const Bytes& result = output.bytes();
        ASSERT_GE(result.size(), 12u);
        EXPECT_EQ(std::memcmp(result.data(), original.data(), 4), 0);
        const std::vector<Listed> listed = directory_of(result);
        ASSERT_EQ(listed.size(), in.size());
        const int64_t dir = get_le32(result, 8);
        int64_t end = 12;
        for (size_t i = 0; i < listed.size(); ++i) {
          SCOPED_TRACE(listed[i].name);
          EXPECT_EQ(listed[i].name, std::string(in[i].name, strnlen(in[i].name, 8)));
          EXPECT_EQ(listed[i].size, static_cast<int32_t>(want[i].size()));
          EXPECT_EQ(bytes_at(result, listed[i].offset, listed[i].size), want[i]);
          EXPECT_GE(listed[i].offset, 12);
          if (in_place) {
            EXPECT_GE(listed[i].offset, in[i].offset);
          } else {
            // A separate output is packed, but its first lump keeps its input offset if that is
            // behind the header. In the reversed file HEAD lies at 12 + 610 = 622, so the output
            // starts its lumps there.
            EXPECT_EQ(listed[i].offset, i == 0 ? std::max(in[0].offset, 12) : end);
          }
          end = static_cast<int64_t>(listed[i].offset) + listed[i].size;
          EXPECT_LE(end, dir);  // the directory lies behind every lump
        }
        if (in_place) {
          // Leftover bytes behind the new directory are kept, so the file may grow but not shrink.
          EXPECT_GE(result.size(), original.size());
        } else {
          EXPECT_EQ(dir, end);
          EXPECT_EQ(result.size(), static_cast<size_t>(dir) + 16 * listed.size());
        }
      }
    }
  }
}

// ---------------------------------------------------------------- real data

const char* const kFreedoom1 = "/usr/share/games/doom/freedoom1.wad";

TEST_F(Levelio, Freedoom1LevelsAreFoundInOrderAndAnUnchangedWriteIsExact) {
  FileImage image;
  std::string error;
  // The test needs an installed Freedoom; without the file it is skipped and does not fail.
  if (!FileImage::load(kFreedoom1, &image, &error)) {
    GTEST_SKIP() << kFreedoom1 << ": " << error;
  }
  const Bytes original = image.bytes();
  std::vector<std::string> found;
  ReadReport report;
  // Each round reads the image the round before wrote. The write keeps the level, so the next
  // search goes on from it, and the loop ends when no level is left.
  while (wad_read(image, 0, 0, kLoadMask, &report) == 1) {
    found.push_back("E" + std::to_string(WInfo.episode) + "M" + std::to_string(WInfo.mission));
    ASSERT_FALSE(WInfo.lump_data[static_cast<size_t>(WInfo.level + kPosLinedefs)]->empty());
    ASSERT_EQ(wad_write(image, image, 1), 1);
  }
  std::vector<std::string> want;
  for (int e = 1; e <= 4; ++e) {
    for (int m = 1; m <= 9; ++m) want.push_back("E" + std::to_string(e) + "M" + std::to_string(m));
  }
  EXPECT_EQ(found, want);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_TRUE(report.error.empty());
  // Nothing was installed in any round, so every rewrite must put the lumps and the directory back
  // exactly where they were.
  EXPECT_TRUE(same_bytes(image.bytes(), original));
}

TEST_F(Levelio, Freedoom1GrownVertexesMoveEverythingAfterThem) {
  FileImage image;
  std::string error;
  if (!FileImage::load(kFreedoom1, &image, &error)) {
    GTEST_SKIP() << kFreedoom1 << ": " << error;
  }
  const Bytes original = image.bytes();
  const std::vector<Listed> before = directory_of(original);
  ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), 1);
  const size_t vertexes = static_cast<size_t>(WInfo.level + kPosVertexes);
  // Copied out of the workspace because the lump is extended here and handed back through install.
  Bytes grown = *WInfo.lump_data[vertexes];
  // Two little-endian 16-bit numbers: x = 0x0010 = 16 and y = 0xFFF0 = -16.
  grown.insert(grown.end(), {0x10, 0x00, 0xF0, 0xFF});  // one more vertex
  install(kPosVertexes, grown);
  ASSERT_EQ(wad_write(image, image, 1), 1);

  const std::vector<Listed> after = directory_of(image.bytes());
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    if (i == vertexes) {
      EXPECT_EQ(bytes_at(image.bytes(), after[i].offset, after[i].size), grown);
      continue;
    }
    EXPECT_EQ(after[i].size, before[i].size);
    // The lumps up to and including VERTEXES stay where they are; those behind it move by the four
    // new bytes. This expects the file to have no gap after VERTEXES, which would absorb the
    // growth.
    EXPECT_EQ(after[i].offset, before[i].offset + (i > vertexes ? 4 : 0));
    ASSERT_EQ(bytes_at(image.bytes(), after[i].offset, after[i].size),
              bytes_at(original, before[i].offset, before[i].size));
  }
}

// ---------------------------------------------------------------- file_commit

class Commit : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string, and the
    // folder's name is known only after the call.
    std::string tmpl = (fs::temp_directory_path() / "levelio-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened gives an empty result and no error, so a missing file shows up as
  // a mismatch with the expected bytes.
  static Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Sorted because directory iteration has no fixed order. Names starting with a dot are listed as
  // well, so a hidden temporary file left behind would be seen.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(Commit, ReplacesTheFileWithExactlyTheBytes) {
  const fs::path target = dir_ / "level.wad";
  std::string error;
  ASSERT_TRUE(file_commit(target.string(), pattern(3000, 1), &error)) << error;  // a new file
  EXPECT_EQ(read_file(target), pattern(3000, 1));
  // Going from 3000 bytes to 100 shows that no tail of the old content survives.
  ASSERT_TRUE(file_commit(target.string(), pattern(100, 2), &error)) << error;  // shorter than before
  EXPECT_EQ(read_file(target), pattern(100, 2));
  EXPECT_EQ(listing(), std::vector<std::string>{"level.wad"});  // no temporary file left
}

TEST_F(Commit, KeepsPermissionBits) {
  const fs::path target = dir_ / "level.wad";
  write_file(target, {1, 2, 3});
  // 0604 is a mode that a newly created file would hardly get by itself, so finding it afterwards
  // means it was carried over.
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  std::string error;
  ASSERT_TRUE(file_commit(target.string(), pattern(10, 3), &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(target), pattern(10, 3));
}

TEST_F(Commit, ASymbolicLinkStaysALinkAndItsTargetGetsTheBytes) {
  const fs::path target = dir_ / "real.wad";
  const fs::path link = dir_ / "link.wad";
  write_file(target, {1, 2, 3});
  // The link's text is relative, so it is resolved from the folder the link is in and not from the
  // working directory.
  fs::create_symlink("real.wad", link);
  std::string error;
  ASSERT_TRUE(file_commit(link.string(), pattern(50, 4), &error)) << error;
  // Renaming a new file over the link's path would replace the link with a plain file and leave
  // real.wad with its old bytes.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real.wad");
  EXPECT_EQ(read_file(target), pattern(50, 4));
}

TEST_F(Commit, AFileWithTwoLinksIsWrittenInPlace) {
  const fs::path a = dir_ / "a.wad";
  const fs::path b = dir_ / "b.wad";
  write_file(a, pattern(200, 5));
  fs::create_hard_link(a, b);
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  std::string error;
  ASSERT_TRUE(file_commit(a.string(), pattern(60, 6), &error)) << error;
  struct stat after {};
  // Looks at `b` although `a` was written. Replacing `a` by a rename would give it a new inode,
  // leaving `b` with the old bytes and a link count of 1.
  ASSERT_EQ(::stat(b.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(read_file(a), pattern(60, 6));
  EXPECT_EQ(read_file(b), pattern(60, 6));
}

TEST_F(Commit, FailuresAreReportedAndLeaveNothingBehind) {
  std::string error;
  // On Linux each write to this device fails as if the disk were full; platforms without it skip
  // this part.
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(file_commit("/dev/full", pattern(5000, 7), &error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
  }
  // Otherwise the message from the first failure would satisfy the check on the second.
  error.clear();
  const fs::path missing = dir_ / "no-such-folder" / "level.wad";
  EXPECT_FALSE(file_commit(missing.string(), pattern(10, 8), &error));
  EXPECT_FALSE(error.empty());
  // The missing folder must not have been created along the way either.
  EXPECT_TRUE(listing().empty());
}

// A write that fails half way (here: past the process's file size limit)
// must leave the old file exactly as it was and no temporary file behind.
TEST_F(Commit, AWriteThatFailsHalfWayLeavesTheTargetAsItWas) {
  const fs::path target = dir_ / "level.wad";
  write_file(target, pattern(300, 9));
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // afterwards.
  small.rlim_cur = 4096;
  // By default this signal ends the process when a write crosses the limit. Ignored, it lets the
  // write fail with an error that file_commit can report.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  // 100000 bytes against a limit of 4096, so the failure comes after part of the data could be
  // written. The result is kept in a variable, and the limit and handler are restored before the
  // checks, so that the test's own output is not subject to the limit.
  const bool committed = file_commit(target.string(), pattern(100000, 10), &error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(committed);
  EXPECT_NE(error.find("level.wad"), std::string::npos) << error;
  EXPECT_EQ(read_file(target), pattern(300, 9));
  EXPECT_EQ(listing(), std::vector<std::string>{"level.wad"});
}

TEST_F(Commit, SameFileByAnyPath) {
  const fs::path a = dir_ / "a.wad";
  write_file(a, {1});
  // The same content as a.wad on purpose: file_same must go by the identity of the file and not by
  // its bytes.
  write_file(dir_ / "other.wad", {1});
  fs::create_hard_link(a, dir_ / "hard.wad");
  fs::create_symlink("a.wad", dir_ / "soft.wad");
  EXPECT_TRUE(file_same(a.string(), (dir_ / "." / "a.wad").string()));
  EXPECT_TRUE(file_same(a.string(), (dir_ / "hard.wad").string()));
  EXPECT_TRUE(file_same(a.string(), (dir_ / "soft.wad").string()));
  EXPECT_FALSE(file_same(a.string(), (dir_ / "other.wad").string()));
  // A path that does not exist is the same as no file, and asking about it gives a plain false.
  EXPECT_FALSE(file_same(a.string(), (dir_ / "missing.wad").string()));
}

}  // namespace
