#include "wad/level.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "file/commit.h"
#include "file/load.h"
#include "formats/doom.h"
#include "formats/hexen.h"
#include "formats/patch.h"

namespace {

// "1 byte", "2 bytes".
std::string bytes_text(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The request as the patch reader takes it: the two digits of an E#M# name,
// both 0 for every level. False for any other name (MAPnn, E1M1BAK), which
// no patch file holds.
bool patch_request(const std::string& name, int32_t* episode, int32_t* mission) {
  *episode = 0;
  *mission = 0;
  if (name.empty()) return true;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.size() != 4 || name[0] != 'E' || !digit(name[1]) || name[2] != 'M' || !digit(name[3])) return false;
  *episode = name[1] - '0';
  *mission = name[3] - '0';
  return true;
}

// The bytes of a directory entry as `image` holds them.
std::vector<uint8_t> entry_bytes(const FileImage& image, const DirEntry& entry) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(entry.size, 0)));
  image.read_at(entry.offset, bytes.data(), bytes.size());
  return bytes;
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

namespace {

// How much of a stream that does not begin as a WAD is read to tell a
// patch file's text from anything else.
constexpr int64_t kStreamLook = 64 << 10;

bool starts_as_wad(const uint8_t* bytes, int64_t held) {
  return held >= 4 && (std::memcmp(bytes, "PWAD", 4) == 0 || std::memcmp(bytes, "IWAD", 4) == 0);
}

// Whether a byte can begin a patch file's text: the white space or the
// number its first line begins with.
bool may_start_text(uint8_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '0' && c <= '9') || c == '+' || c == '-';
}

// Reads a stream input: its first bytes decide how far. A WAD is read as
// far as its header and directory reach, a patch file's text to its end;
// anything else is left after its first bytes, for the kind to refuse it.
InputLoad load_stream(const std::string& path, FileImage* image, std::string* reason, int64_t limit) {
  StreamRead stream;
  if (!stream.open(path, reason) || !stream.fill_to(4, reason)) return InputLoad::kUnreadable;
  int64_t want = 0;
  if (starts_as_wad(stream.data(), stream.held())) {
    if (!stream.fill_to(static_cast<int64_t>(sizeof(WadHeader)), reason)) return InputLoad::kUnreadable;
    want = stream.held();
    if (stream.held() == static_cast<int64_t>(sizeof(WadHeader))) {
      WadHeader header;
      std::memcpy(&header, stream.data(), sizeof header);
      const int64_t count = le32s(header.lump_count);
      const int64_t dir_offset = le32s(header.dir_offset);
      // A header the directory reader refuses needs no more bytes.
      if (count > 0 && dir_offset >= 0) {
        want = std::max(want, dir_offset + count * static_cast<int64_t>(sizeof(DirEntry)));
      }
      if (want > limit) {
        *reason = path + ": its header puts the end of its directory at byte " + std::to_string(want) +
                  ", past the " + bytes_text(limit) + " that a WAD file's 32-bit offsets can address";
        return InputLoad::kRefused;
      }
    }
  } else if (stream.held() > 0 && may_start_text(stream.data()[0])) {
    if (!stream.fill_to(kStreamLook, reason)) return InputLoad::kUnreadable;
    FileImage look("", std::vector<uint8_t>(stream.data(), stream.data() + stream.held()));
    // One byte more than the limit tells a longer input.
    if (level_input_kind(look) == InputKind::kPatch) want = limit + 1;
  }
  if (!stream.fill_to(want, reason)) return InputLoad::kUnreadable;
  if (stream.held() > limit) {
    *reason = path + " holds more than the " + bytes_text(limit) + " that a WAD file's 32-bit offsets can address";
    return InputLoad::kRefused;
  }
  *image = stream.image(path);
  return InputLoad::kLoaded;
}

}  // namespace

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
    // The image refers to the file: only what the passes read is read.
    FileImage opened;
    IoStat facts {};
    if (!file_open_image(path, &opened, &facts, reason)) {
      // No longer a regular file (replaced since it was examined): read as a stream.
      if (reason->empty()) return in_place ? InputLoad::kUnreadable : load_stream(path, image, reason, limit);
      return InputLoad::kUnreadable;
    }
    if (facts.size > limit) {  // it grew since it was examined
      *reason = too_large(path, "is " + bytes_text(facts.size), limit);
      return InputLoad::kRefused;
    }
    if (file_is_part_way(opened)) {
      *reason = path + ": a run that was killed while it rewrote this file left it part way (it begins with " +
                kCommitPartMark + "); that run left the complete new file beside the name it was given, as that "
                "name followed by " + kCommitKeptSuffix + ": copy it over this file (cp keeps its hard links), "
                "then remove it";
      return InputLoad::kRefused;
    }
    *image = std::move(opened);
    return InputLoad::kLoaded;
  }
  if (in_place) {
    *reason = path + " is not a regular file (a pipe or a device), so it cannot be rewritten in place; name an "
                     "output file";
    return InputLoad::kRefused;
  }
  return load_stream(path, image, reason, limit);
}

LevelSearch::LevelSearch(FileImage& input, InputKind kind, LevelRequest request, LevelWorkspace& winfo,
                         bool read_ahead)
    : file_(input.name()), kind_(kind), winfo_(winfo) {
  if (kind == InputKind::kPatch) {
    int32_t episode = 0;
    int32_t mission = 0;
    if (patch_request(request.name, &episode, &mission)) {
      std::string skipped;
      patch_found_ = patch_read(input, episode, mission, winfo, &patch_level_, nullptr, &skipped);
      // A rewrite holds only what the reader placed: a file of which it
      // passed over a part is not rewritten, rather than lose that part.
      if (patch_found_ && !skipped.empty()) {
        patch_found_ = false;
        error_ = file_ + ": " + skipped + "; nothing is written";
      }
    } else {
      // The file's one level is not the one asked for, as with a patch
      // level of other numbers.
      patch_new_level(winfo, 0, 0, 0.0);
    }
    return;
  }
  if (!wad_read_directory(input, winfo, &error_)) return;
  shapes_ = wad_shapes(winfo.dir_in, request.name);
  for (size_t k = 0; k < shapes_.size(); ++k) {
    const WadShape& shape = shapes_[k];
    if (!shape.buildable()) continue;
    levels_.push_back(Listed{k, wad_shape_format(shape), winfo.dir_in[static_cast<size_t>(shape.at[kPosLinedefs])],
                             winfo.dir_in[static_cast<size_t>(shape.at[kPosVertexes])],
                             winfo.dir_in[static_cast<size_t>(shape.at[kPosThings])]});
  }
  count_ = levels_.size();
  if (read_ahead && count_ > 1) kept_.emplace(input);
}

BuildInput LevelSearch::read_ahead(size_t index) const {
  const Listed& listed = levels_[index];
  Level level;
  level.format = listed.format;
  if (listed.format == LevelFormat::kHexen) {
    hexen_decode_lump(level, kLumpNames[kPosLinedefs], entry_bytes(*kept_, listed.linedefs));
    hexen_decode_lump(level, kLumpNames[kPosVertexes], entry_bytes(*kept_, listed.vertexes));
    hexen_decode_lump(level, kLumpNames[kPosThings], entry_bytes(*kept_, listed.things));
  } else {
    doom_decode_lump(level, kLumpNames[kPosLinedefs], entry_bytes(*kept_, listed.linedefs));
    doom_decode_lump(level, kLumpNames[kPosVertexes], entry_bytes(*kept_, listed.vertexes));
  }
  return level_build_input(level);
}

bool LevelSearch::reads_as_ahead(size_t index, const BuildInput& now) const {
  const BuildInput then = read_ahead(index);
  const auto same_vertex = [](const BuildVertex& p, const BuildVertex& q) { return p.x == q.x && p.y == q.y; };
  const auto same_line = [](const BuildLine& p, const BuildLine& q) {
    return p.v1 == q.v1 && p.v2 == q.v2 && p.two_sided == q.two_sided;
  };
  const auto same_polyobject = [&same_vertex](const BuildPolyobject& p, const BuildPolyobject& q) {
    return p.number == q.number && same_vertex(p.spawn, q.spawn) &&
           std::equal(p.area.begin(), p.area.end(), q.area.begin(), q.area.end(), same_vertex);
  };
  return std::equal(now.vertices.begin(), now.vertices.end(), then.vertices.begin(), then.vertices.end(), same_vertex) &&
         std::equal(now.lines.begin(), now.lines.end(), then.lines.begin(), then.lines.end(), same_line) &&
         std::equal(now.polyobjects.begin(), now.polyobjects.end(), then.polyobjects.begin(), then.polyobjects.end(),
                    same_polyobject);
}

LevelNext LevelSearch::next(FileImage& source, Level* level, size_t* index, ReadReport* report) {
  ReadReport unused;
  ReadReport& out = report != nullptr ? *report : unused;
  if (!error_.empty()) {
    out.error = std::move(error_);
    error_.clear();
    return LevelNext::kNone;
  }
  if (kind_ == InputKind::kPatch) {
    if (!patch_found_) return LevelNext::kNoMore;
    patch_found_ = false;
    *level = std::move(patch_level_);
    *index = 0;
    return LevelNext::kFound;
  }
  // The level written last keeps the entries it was given: every entry
  // after it lies that much further on.
  if (found_) {
    shift_ += static_cast<int64_t>(winfo_.added.size()) - static_cast<int64_t>(winfo_.dropped_count);
  }
  winfo_.added.clear();
  for (; next_shape_ < shapes_.size(); ++next_shape_) {
    const WadShape& shape = shapes_[next_shape_];
    if (shape.buildable()) break;
    out.warnings.push_back(wad_shape_warning(shape, file_, shift_));
    if (shape.kind != WadShape::Kind::kNotALevel) {
      ++out.refused;
      const bool hexen = shape.kind == WadShape::Kind::kHexen;
      out.skipped.push_back({shape.name, hexen ? "Hexen" : "UDMF", hexen ? "in the Hexen format, but " + shape.refusal : ""});
    }
  }
  if (next_shape_ == shapes_.size()) {
    // The search is over: what it knew of the markers is let go before the
    // output is put on disk (the levels too, unless builds ahead read them).
    std::vector<WadShape>().swap(shapes_);
    next_shape_ = 0;
    if (!kept_) std::vector<Listed>().swap(levels_);
    return found_ ? LevelNext::kNoMore : LevelNext::kNone;
  }

  const WadShape& shape = shapes_[next_shape_++];
  for (std::string& note : wad_level_take(winfo_, shape, shift_, file_, &out.taken)) {
    out.notes.push_back(std::move(note));
  }
  found_ = true;
  *level = Level{};
  level->name = shape.name;
  level->format = wad_shape_format(shape);
  const bool hexen = level->format == LevelFormat::kHexen;
  for (const int32_t position : {kPosLinedefs, kPosVertexes, kPosThings}) {
    if (position == kPosThings && !hexen) continue;
    const size_t e = static_cast<size_t>(wad_level_lump(winfo_, kLumpNames[position]));
    if (hexen) {
      hexen_decode_lump(*level, kLumpNames[position], wad_load(winfo_, source, e));
    } else {
      doom_decode_lump(*level, kLumpNames[position], wad_load(winfo_, source, e));
    }
  }
  *index = next_level_++;
  return LevelNext::kFound;
}

BuildInput level_build_input(const Level& level) {
  switch (level.format) {
    case LevelFormat::kDoom: return doom_build_input(level);
    case LevelFormat::kHexen: return hexen_build_input(level);
  }
  return {};
}

void LevelSearch::install(Level& level, NamedLump lump) {
  if (kind_ == InputKind::kPatch) {
    doom_decode_lump(level, lump.name, lump.bytes);
  } else {
    wad_install(winfo_, std::move(lump));
  }
}

void LevelSearch::install_gl(std::vector<NamedLump> lumps) {
  if (kind_ == InputKind::kWad) wad_install_gl(winfo_, std::move(lumps));
}

bool LevelSearch::has_gl(const std::string& marker) const {
  return kind_ == InputKind::kWad && wad_level_gl_marker(winfo_, marker) >= 0;
}

void LevelSearch::drop() {
  if (kind_ == InputKind::kWad) wad_level_drop(winfo_);
}
