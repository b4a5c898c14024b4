#include "wad/level.h"

#include <cstdio>
#include <cstring>

#include "file/commit.h"
#include "file/load.h"
#include "formats/patch.h"

namespace {

constexpr int32_t kLoadMask = (1 << kPosLinedefs) | (1 << kPosVertexes);

// The records of the lump at `position` of the level in hand, no more than
// the count its reader set.
template <class Record>
std::vector<Record> level_records(LevelPosition position) {
  const size_t e = static_cast<size_t>(WInfo.level + position);
  std::vector<Record> records = lump_records<Record>(WInfo.lump_data[e]);
  const int32_t count = WInfo.entry_count[e];
  if (count >= 0 && static_cast<size_t>(count) < records.size()) records.resize(static_cast<size_t>(count));
  return records;
}

// "1 byte", "2 bytes".
std::string bytes_text(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string patch_level_name(int32_t episode, int32_t mission) {
  char name[32];
  std::snprintf(name, sizeof name, "E%dM%d", episode, mission);
  return name;
}

// The request as the patch reader takes it: the two digits of an E#M# name,
// both 0 for every level. False for a MAPnn name, which no patch file holds.
bool patch_request(const std::string& name, int32_t* episode, int32_t* mission) {
  *episode = 0;
  *mission = 0;
  if (name.empty()) return true;
  if (name.size() != 4 || name[0] != 'E' || name[2] != 'M') return false;
  *episode = name[1] - '0';
  *mission = name[3] - '0';
  return true;
}

// Gives the level in hand a zero-filled REJECT of the size its sectors need
// when the one it has is shorter (the engine would read past its end); a
// longer one is kept, as the engine reads only what it needs. Returns the
// note that says what was done, or an empty string.
std::string fix_reject(const std::string& file, const std::string& level) {
  const size_t at = static_cast<size_t>(WInfo.level);
  const int64_t sectors = WInfo.dir_out[at + kPosSectors].size / datasize[kPosSectors];
  const int64_t have = WInfo.dir_out[at + kPosReject].size;
  const int64_t need = lump_reject_size(sectors);
  if (have >= need) return {};
  const std::string what = file + ": level " + level + ": its REJECT of " + bytes_text(have) +
                           " is too short for " + std::to_string(sectors) + " sectors";
  if (sectors > kRejectMostSectors) {
    return what + "; it is left as it is, as no 16-bit sector number names that many";
  }
  const size_t bytes = static_cast<size_t>(need);
  level_detail::install_bytes(kPosReject, std::vector<uint8_t>(bytes, 0), bytes);
  return what + "; replaced by a zero-filled one of " + bytes_text(need);
}

// Why an input is refused for its size.
std::string too_large(const std::string& path, const std::string& size_text, int64_t limit) {
  return path + " " + size_text + ", more than the " + bytes_text(limit) +
         " that a WAD file's 32-bit offsets can address";
}

}  // namespace

InputKind level_input_kind(const FileImage& image) {
  uint8_t magic[4] = {};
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

InputLoad level_load_input(const std::string& path, bool in_place, FileImage* image, std::string* reason,
                           int64_t limit) {
  IoStat st;
  // A path that cannot be looked at, and a folder, fail as the load fails.
  if (!file_examine(path, &st) || st.type == IoType::kFolder) {
    return file_load(path, image, reason) ? InputLoad::kLoaded : InputLoad::kUnreadable;
  }
  if (st.type == IoType::kRegular) {
    if (st.size > limit) {
      *reason = too_large(path, "is " + bytes_text(st.size), limit);
      return InputLoad::kRefused;
    }
    if (!file_load(path, image, reason)) return InputLoad::kUnreadable;
    if (image->size() > limit) {  // it grew while it was read
      *reason = too_large(path, "is " + bytes_text(image->size()), limit);
      *image = FileImage();
      return InputLoad::kRefused;
    }
    if (file_is_part_way(*image)) {
      *reason = path + ": a run that was killed while it rewrote this file left it part way (it begins with " +
                kCommitPartMark + "); that run left the complete new file beside the name it was given, as that "
                "name followed by " + kCommitKeptSuffix + ": copy it over this file (cp keeps its hard links), "
                "then remove it";
      *image = FileImage();
      return InputLoad::kRefused;
    }
    return InputLoad::kLoaded;
  }
  if (in_place) {
    *reason = path + " is not a regular file (a pipe or a device), so it cannot be rewritten in place; name an "
                     "output file";
    return InputLoad::kRefused;
  }
  // One byte more than the limit tells a longer input.
  if (!file_load(path, image, reason, limit + 1)) return InputLoad::kUnreadable;
  if (image->size() > limit) {
    *reason = path + " holds more than the " + bytes_text(limit) + " that a WAD file's 32-bit offsets can address";
    *image = FileImage();
    return InputLoad::kRefused;
  }
  return InputLoad::kLoaded;
}

LevelNext level_next(FileImage& input, InputKind kind, const LevelRequest& request, Level* level,
                     ReadReport* report) {
  ReadReport unused;
  ReadReport& out = report != nullptr ? *report : unused;
  bool found = false;
  if (kind == InputKind::kPatch) {
    int32_t episode = 0;
    int32_t mission = 0;
    if (patch_request(request.name, &episode, &mission)) {
      found = patch_read(input, episode, mission);
    } else if (WInfo.level == kNoLevel) {
      // The file's one level is not the one asked for, as with a patch
      // level of other numbers.
      WInfo.release();
      WInfo.level = 0;
    }
  } else {
    found = wad_read(input, request.name, kLoadMask, &out);
  }
  if (!found) return WInfo.level == kNoLevel ? LevelNext::kNone : LevelNext::kNoMore;
  if (kind == InputKind::kPatch) {
    level->name = patch_level_name(WInfo.episode, WInfo.mission);
  } else {
    wad_marker(WInfo.dir_out[static_cast<size_t>(WInfo.level)].name, &level->name, nullptr, nullptr);
    const std::string note = fix_reject(input.name(), level->name);
    if (!note.empty()) out.notes.push_back(note);
  }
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
  WInfo.dir_out[e].size = static_cast<int32_t>(bytes.size());  // count times the record size
  WInfo.lump_data[e] = std::move(bytes);
  WInfo.lump_changed[e] = 1;
}

}  // namespace level_detail
