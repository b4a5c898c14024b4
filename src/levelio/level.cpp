/*
 * Tells WAD input from patch input and steps through the levels in it, copying each one's lines
 * and vertices out of the shared WInfo. level_begin_search resets WInfo and must run before the
 * first level_next, which uses WInfo.level both to find the lumps and to tell an empty search from
 * a finished one. install_bytes goes the other way, putting new lump bytes into the level WInfo
 * holds.
 */
#include "levelio/level.h"

#include <cstdio>
#include <cstring>

#include "levelio/patch.h"

namespace {

constexpr int32_t kLoadMask = (1 << kPosLinedefs) | (1 << kPosVertexes);

// The records of the lump at `position` of the level in hand, no more than
// the count its reader set.
template <class Record>
std::vector<Record> level_records(LevelPosition position) {
  // Lumps are indexed from the level's first entry, so WInfo.level must name a level here.
  const size_t e = static_cast<size_t>(WInfo.level + position);
  std::vector<Record> records = lump_records<Record>(WInfo.lump_data[e]);
  const int32_t count = WInfo.entry_count[e];
  // Only shortens: 10 records with a count of 8 give 8, while a negative or larger count leaves
  // all 10.
  if (count >= 0 && static_cast<size_t>(count) < records.size()) records.resize(static_cast<size_t>(count));
  return records;
}

std::string level_name(int32_t episode, int32_t mission) {
  // Two full 32-bit numbers with signs need 25 bytes with the terminator, so the name is not cut.
  char name[32];
  std::snprintf(name, sizeof name, "E%dM%d", episode, mission);
  return name;
}

}  // namespace

InputKind level_input_kind(const FileImage& image) {
  uint8_t magic[4] = {};
  // An image shorter than four bytes fails the length test and goes on to the patch check.
  if (image.read_at(0, magic, sizeof magic) == sizeof magic &&
      (std::memcmp(magic, "PWAD", 4) == 0 || std::memcmp(magic, "IWAD", 4) == 0)) {
    return InputKind::kWad;
  }
  int32_t episode = 0;
  int32_t mission = 0;
  return patch_recognise(image, &episode, &mission) ? InputKind::kPatch : InputKind::kNeither;
}

void level_begin_search() {
  WInfo.release();
  WInfo.header = {};
  WInfo.level = kNoLevel;
  WInfo.episode = 0;
  WInfo.mission = 0;
  WInfo.patch_version = 0.0;
}

LevelNext level_next(FileImage& input, InputKind kind, const LevelRequest& request, Level* level,
                     ReadReport* report) {
  const bool found = kind == InputKind::kPatch
                         ? patch_read(input, request.episode, request.mission)
                         : wad_read(input, request.episode, request.mission, kLoadMask, report);
  // WInfo.level still at kNoLevel means no level was found since the search began. *level is
  // untouched on this path.
  if (!found) return WInfo.level == kNoLevel ? LevelNext::kNone : LevelNext::kNoMore;
  level->name = level_name(WInfo.episode, WInfo.mission);
  level->episode = WInfo.episode;
  level->mission = WInfo.mission;
  level->lines = level_records<LineDef>(kPosLinedefs);
  level->vertices = level_records<Vertex>(kPosVertexes);
  return LevelNext::kFound;
}

namespace level_detail {

void install_bytes(LevelPosition position, std::vector<uint8_t> bytes, size_t count) {
  const size_t e = static_cast<size_t>(WInfo.level + position);
  WInfo.entry_count[e] = static_cast<int32_t>(count);
  // Read before the move below empties `bytes`. This size is in bytes, the entry count in records.
  WInfo.dir_out[e].size = static_cast<int32_t>(bytes.size());  // count times the record size
  WInfo.lump_data[e] = std::move(bytes);
  WInfo.lump_changed[e] = 1;
}

}  // namespace level_detail
