#include "wad/wad.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kHeaderBytes = static_cast<int64_t>(sizeof(WadHeader));
constexpr int64_t kEntryBytes = static_cast<int64_t>(sizeof(DirEntry));

// True when the eight name bytes are `text` and then zero bytes only.
bool name_is(const char (&name)[8], std::string_view text) {
  if (text.size() > sizeof name || std::memcmp(name, text.data(), text.size()) != 0) return false;
  return std::all_of(name + text.size(), name + sizeof name, [](char c) { return c == '\0'; });
}

// The level position (THINGS 1 to BLOCKMAP 10) whose lump name the entry
// has, or 0 for any other name.
int32_t lump_position(const char (&name)[8]) {
  for (int32_t j = kPosThings; j <= kPosBlockmap; ++j) {
    if (name_is(name, kLumpNames[j])) return j;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A lump name fit for a message: up to its first NUL, unprintable bytes as '?'.
std::string printable_name(const char (&name)[8]) {
  std::string text;
  for (const char c : name) {
    if (c == '\0') break;
    const unsigned char u = static_cast<unsigned char>(c);
    text += (u >= 0x20 && u < 0x7F) ? c : '?';
  }
  return text;
}

std::string entry_text(size_t index, const DirEntry& entry) {
  return "entry " + std::to_string(index) + " (" + printable_name(entry.name) + ")";
}

// "1 byte", "2 bytes".
std::string bytes_text(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// "A", "A and B", "A, B and C".
std::string name_list(const std::vector<std::string>& names) {
  std::string text;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

// Refuses the file: the workspace is left with empty per-entry arrays.
bool refuse(ReadReport& report, std::string reason) {
  WInfo.allocate(0);
  report.error = std::move(reason);
  return false;
}

// Why a directory entry cannot be read from a file of `file_size` bytes, or
// an empty string when its data lies inside the file. Only a lump that has
// data can run outside the file; an entry of size 0 names no bytes.
std::string entry_outside(size_t index, const DirEntry& entry, int64_t file_size) {
  const std::string says =
      "directory " + entry_text(index, entry) + " says " + bytes_text(entry.size) + " at offset " + std::to_string(entry.offset);
  const std::string file = "the file of " + bytes_text(file_size);
  if (entry.size < 0) return says + ", a negative size (" + file + ")";
  if (entry.size == 0) return {};
  if (entry.offset < 0) return says + ", before the start of " + file;
  if (static_cast<int64_t>(entry.offset) + entry.size > file_size) return says + ", past the end of " + file;
  return {};
}

// What the entries after a level marker make of it.
struct LevelShape {
  enum class Kind { kLevel, kNotALevel, kHexen, kUdmf };
  Kind kind = Kind::kNotALevel;
  std::string reason;            // kNotALevel: why, in plain words
  int64_t at[kLevelEntries];     // directory index of each position's entry, -1 where it is missing
  size_t end = 0;                // the entry after the level's own lumps
};

// Judges the marker at `marker`: its lumps are the entries after it that
// carry level lump names, each at most once and in the standard order, up to
// the first entry that carries none (or BLOCKMAP, the last one). They make a
// level when THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS are among them;
// BEHAVIOR right after them makes it a Hexen level, and TEXTMAP right after
// the marker a UDMF level.
LevelShape level_shape(const std::vector<DirEntry>& dir, size_t marker) {
  LevelShape shape;
  std::fill(std::begin(shape.at), std::end(shape.at), -1);
  shape.at[kPosMarker] = static_cast<int64_t>(marker);
  const size_t count = dir.size();
  if (marker + 1 < count && name_is(dir[marker + 1].name, "TEXTMAP")) {
    shape.kind = LevelShape::Kind::kUdmf;
    return shape;
  }
  int32_t last = kPosMarker;
  size_t j = marker + 1;
  for (; j < count && last < kPosBlockmap; ++j) {
    const int32_t position = lump_position(dir[j].name);
    if (position == 0) break;
    if (shape.at[position] >= 0) {
      shape.reason = entry_text(j, dir[j]) + " repeats its " + entry_text(static_cast<size_t>(shape.at[position]),
                                                                           dir[static_cast<size_t>(shape.at[position])]);
      return shape;
    }
    if (position < last) {
      shape.reason = entry_text(j, dir[j]) + " comes after its " + kLumpNames[last] +
                     ", out of the order THINGS, LINEDEFS, SIDEDEFS, VERTEXES, SEGS, SSECTORS, NODES, SECTORS, "
                     "REJECT, BLOCKMAP";
      return shape;
    }
    shape.at[position] = static_cast<int64_t>(j);
    last = position;
  }
  shape.end = j;
  if (last == kPosMarker) {
    shape.reason = j < count ? "the entry after it, " + entry_text(j, dir[j]) + ", is no level lump"
                             : "no entry follows it";
    return shape;
  }
  std::vector<std::string> missing;
  for (const int32_t required : {kPosThings, kPosLinedefs, kPosSidedefs, kPosVertexes, kPosSectors}) {
    if (shape.at[required] < 0) missing.push_back(kLumpNames[required]);
  }
  if (!missing.empty()) {
    shape.reason = "it lacks " + name_list(missing) +
                   "; a level has at least THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS";
    return shape;
  }
  const bool hexen = j < count && name_is(dir[j].name, "BEHAVIOR");
  shape.kind = hexen ? LevelShape::Kind::kHexen : LevelShape::Kind::kLevel;
  return shape;
}

// Inserts an entry into the workspace's directory, at `index`, for a lump
// the level lacks: empty, or zero bytes of `size`, marked for the writer to
// write from memory. `place` is the input offset the writer lays it out from
// (an entry with no input data of its own): where the lump after it lies,
// so that in place it takes room just before that lump and pushes the rest
// up, as a lump that grew would.
void insert_entry(size_t index, int32_t position, int64_t place, int32_t size) {
  DirEntry entry{};
  entry.offset = static_cast<int32_t>(place);
  entry.size = 0;
  std::memcpy(entry.name, kLumpNames[position], std::strlen(kLumpNames[position]));
  WInfo.dir_in.insert(WInfo.dir_in.begin() + static_cast<std::ptrdiff_t>(index), entry);
  entry.size = size;
  WInfo.dir_out.insert(WInfo.dir_out.begin() + static_cast<std::ptrdiff_t>(index), entry);
  WInfo.lump_data.insert(WInfo.lump_data.begin() + static_cast<std::ptrdiff_t>(index),
                         LumpData(std::vector<uint8_t>(static_cast<size_t>(size), 0)));
  WInfo.lump_changed.insert(WInfo.lump_changed.begin() + static_cast<std::ptrdiff_t>(index), 1);
  WInfo.entry_count.insert(WInfo.entry_count.begin() + static_cast<std::ptrdiff_t>(index), 0);
  ++WInfo.header.lump_count;
}

// Gives the level at shape.at[0] every lump it lacks, at its place. Returns
// a note naming them, or an empty string when the level had all ten.
std::string insert_missing(const LevelShape& shape, const std::string& file, const std::string& level) {
  const std::vector<DirEntry> dir = WInfo.dir_in;  // before anything moves
  const size_t marker = static_cast<size_t>(shape.at[kPosMarker]);
  std::vector<std::string> added;
  int32_t reject_bytes = -1;
  for (int32_t position = kPosThings; position <= kPosBlockmap; ++position) {
    if (shape.at[position] >= 0) continue;
    // Where the lump after it lies in the input; after the file's last
    // entry, the end of the lump before it.
    int64_t place = -1;
    for (int32_t q = position + 1; q <= kPosBlockmap && place < 0; ++q) {
      if (shape.at[q] >= 0) place = dir[static_cast<size_t>(shape.at[q])].offset;
    }
    if (place < 0 && shape.end < dir.size()) place = dir[shape.end].offset;
    if (place < 0) {
      for (int32_t q = position - 1; q >= kPosThings && place < 0; --q) {
        if (shape.at[q] >= 0) {
          const DirEntry& before = dir[static_cast<size_t>(shape.at[q])];
          place = static_cast<int64_t>(before.offset) + before.size;
        }
      }
    }
    int32_t size = 0;
    if (position == kPosReject) {
      const int64_t sectors = dir[static_cast<size_t>(shape.at[kPosSectors])].size / datasize[kPosSectors];
      if (sectors <= kRejectMostSectors) size = static_cast<int32_t>(lump_reject_size(sectors));
      reject_bytes = size;
    }
    insert_entry(marker + static_cast<size_t>(position), position, std::min<int64_t>(place, INT32_MAX), size);
    added.push_back(kLumpNames[position]);
  }
  if (added.empty()) return {};
  std::string note = file + ": level " + level + " lacks " + name_list(added) + "; added";
  if (reject_bytes >= 0) note += " (REJECT zero-filled, " + bytes_text(reject_bytes) + ")";
  return note;
}

// The `count` directory entries at `dir_offset`, in host order. An empty
// entry whose offset lies outside the file names no place in it: the
// writer lays it out as one at offset 0, where it falls.
// REQUIRES: the directory lies inside the file.
std::vector<DirEntry> read_directory(FileImage& input, int32_t dir_offset, size_t count) {
  std::vector<DirEntry> dir(count);
  input.seek(dir_offset);
  input.read(dir.data(), count * sizeof(DirEntry));
  for (DirEntry& entry : dir) {
    entry.offset = le32s(entry.offset);
    entry.size = le32s(entry.size);
    if (entry.size == 0 && (entry.offset < 0 || entry.offset > input.size())) entry.offset = 0;
  }
  return dir;
}

}  // namespace


bool wad_marker(const char (&name)[8], std::string* text, int32_t* episode, int32_t* mission) {
  auto zero_from = [&name](size_t k) { return std::all_of(name + k, name + sizeof name, [](char c) { return c == '\0'; }); };
  int32_t e = 0;
  int32_t m = 0;
  size_t length = 0;
  if (name[0] == 'E' && is_digit(name[1]) && name[2] == 'M' && is_digit(name[3]) && zero_from(4)) {
    e = name[1] - '0';
    m = name[3] - '0';
    length = 4;
  } else if (std::memcmp(name, "MAP", 3) == 0 && is_digit(name[3]) && is_digit(name[4]) && zero_from(5)) {
    m = (name[3] - '0') * 10 + (name[4] - '0');
    if (m == 0) return false;  // the maps count from MAP01
    length = 5;
  } else {
    return false;
  }
  if (text != nullptr) text->assign(name, length);
  if (episode != nullptr) *episode = e;
  if (mission != nullptr) *mission = m;
  return true;
}

bool wad_read(FileImage& input, std::string_view requested, int32_t load_mask, ReadReport* report) {
  ReadReport unused;
  ReadReport& out = report != nullptr ? *report : unused;

  input.rewind();
  uint8_t header_bytes[sizeof(WadHeader)] = {};
  input.read(header_bytes, sizeof header_bytes);
  std::memcpy(&WInfo.header, header_bytes, sizeof header_bytes);
  WInfo.header.lump_count = le32s(WInfo.header.lump_count);
  WInfo.header.dir_offset = le32s(WInfo.header.dir_offset);
  const int32_t lump_count = WInfo.header.lump_count;
  const int32_t dir_offset = WInfo.header.dir_offset;

  // The header is checked before anything is allocated for it.
  if (lump_count < 0) {
    return refuse(out, input.name() + ": the header gives a negative number of directory entries (" +
                           std::to_string(lump_count) + ")");
  }
  if (lump_count > 0) {
    const int64_t dir_end = static_cast<int64_t>(dir_offset) + kEntryBytes * lump_count;
    if (dir_offset < 0 || dir_end > input.size()) {
      return refuse(out, input.name() + ": the directory of " + std::to_string(lump_count) +
                             " entries at offset " + std::to_string(dir_offset) +
                             " does not lie inside the file of " + std::to_string(input.size()) + " bytes");
    }
  }

  WInfo.allocate(lump_count);
  const size_t count = static_cast<size_t>(lump_count);
  WInfo.dir_in = read_directory(input, dir_offset, count);
  WInfo.dir_out = WInfo.dir_in;
  // Every lump that has data lies inside the file, or the file is not read
  // at all: a cut or forged directory is not padded out or trusted.
  for (size_t i = 0; i < count; ++i) {
    const std::string outside = entry_outside(i, WInfo.dir_in[i], input.size());
    if (!outside.empty()) return refuse(out, input.name() + ": " + outside);
  }

  // The search goes on after the previous level's marker (from entry 0 the
  // first time): none of a level's lumps is a marker.
  const bool any_level = requested.empty() || requested == "E0M0";
  const size_t start = WInfo.level < 0 ? 0 : static_cast<size_t>(WInfo.level) + 1;
  size_t found = count;
  LevelShape shape;
  std::string name;
  for (size_t i = start; i < count; ++i) {
    if (!wad_marker(WInfo.dir_out[i].name, &name, &WInfo.episode, &WInfo.mission)) continue;
    if (!any_level && name != requested) continue;
    shape = level_shape(WInfo.dir_out, i);
    switch (shape.kind) {
      case LevelShape::Kind::kNotALevel:
        out.warnings.push_back(input.name() + ": " + entry_text(i, WInfo.dir_out[i]) + " is not a level: " +
                               shape.reason);
        continue;
      case LevelShape::Kind::kHexen:
      case LevelShape::Kind::kUdmf:
        out.warnings.push_back(input.name() + ": level " + name + " is in the " +
                               (shape.kind == LevelShape::Kind::kHexen ? "Hexen format (BEHAVIOR follows its lumps)"
                                                                       : "UDMF format (TEXTMAP follows its marker)") +
                               ", which this program does not build; it is left as it is");
        ++out.refused;
        continue;
      case LevelShape::Kind::kLevel:
        break;
    }
    found = i;
    break;
  }
  if (found == count) return false;

  WInfo.level = static_cast<int32_t>(found);
  const std::string note = insert_missing(shape, input.name(), name);
  if (!note.empty()) out.notes.push_back(note);
  for (int32_t j = 0; j < kLevelEntries; ++j) {
    const size_t e = found + static_cast<size_t>(j);
    const DirEntry& entry = WInfo.dir_out[e];
    if (WInfo.lump_changed[e] != 0) {
      // Inserted: its data is already in hand.
    } else if ((static_cast<uint32_t>(load_mask) >> j) & 1u) {
      std::vector<uint8_t> bytes(static_cast<size_t>(entry.size));
      input.seek(entry.offset);
      input.read(bytes.data(), bytes.size());
      WInfo.lump_data[e] = std::move(bytes);
      wad_bswap(static_cast<int32_t>(e), j);
    } else {
      WInfo.lump_data[e].reset();
    }
    WInfo.entry_count[e] = entry.size / datasize[j];
  }
  return true;
}

std::vector<WadLevelLumps> wad_levels(FileImage& input, std::string_view requested) {
  std::vector<WadLevelLumps> levels;
  WadHeader header{};
  input.rewind();
  if (input.read(&header, sizeof header) != sizeof header) return levels;
  const int32_t count = le32s(header.lump_count);
  const int32_t dir_offset = le32s(header.dir_offset);
  if (count <= 0 || dir_offset < 0 || dir_offset + kEntryBytes * count > input.size()) return levels;
  const std::vector<DirEntry> dir = read_directory(input, dir_offset, static_cast<size_t>(count));
  const bool any_level = requested.empty() || requested == "E0M0";
  std::string name;
  int32_t episode = 0;
  int32_t mission = 0;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (!wad_marker(dir[i].name, &name, &episode, &mission) || (!any_level && name != requested)) continue;
    const LevelShape shape = level_shape(dir, i);
    if (shape.kind != LevelShape::Kind::kLevel) continue;
    levels.push_back(WadLevelLumps{dir[static_cast<size_t>(shape.at[kPosLinedefs])],
                                   dir[static_cast<size_t>(shape.at[kPosVertexes])]});
  }
  input.rewind();
  return levels;
}

namespace {

// New offsets of every entry, or false when the file would not fit the
// 32-bit offsets of the directory. Lumps follow one another in directory
// order; in place each keeps the room it had while nothing before it grew,
// and never moves below its input offset, so that a copy made from the end
// of the directory downward reads every lump before anything is written
// over it. Lump data never starts inside the header.
bool lay_out(bool in_place, std::vector<int64_t>* new_offset, int64_t* dir_position) {
  const std::vector<DirEntry>& in = WInfo.dir_in;
  const std::vector<DirEntry>& out = WInfo.dir_out;
  new_offset->assign(out.size(), 0);
  int64_t end = kHeaderBytes;  // the new end of the previous lump
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size < 0 || in[i].size < 0 || in[i].offset < 0) return false;
    int64_t offset;
    if (i == 0) {
      offset = std::max<int64_t>(in[0].offset, kHeaderBytes);
    } else if (in_place && in[i - 1].offset != 0) {
      const int64_t room = static_cast<int64_t>(in[i].offset) - in[i - 1].offset;
      offset = (*new_offset)[i - 1] + std::max<int64_t>(out[i - 1].size, room);
    } else {
      offset = end;
    }
    if (in_place) offset = std::max<int64_t>(offset, in[i].offset);
    (*new_offset)[i] = offset;
    end = offset + out[i].size;
    if (end > INT32_MAX) return false;
  }
  *dir_position = end;
  return true;
}

}  // namespace

bool wad_write(FileImage& input, FileImage& output, bool in_place) {
  const size_t count = WInfo.dir_out.size();
  if (WInfo.dir_in.size() != count || WInfo.lump_data.size() != count || WInfo.lump_changed.size() != count ||
      static_cast<size_t>(WInfo.header.lump_count) != count) {
    return false;
  }
  std::vector<int64_t> new_offset;
  int64_t dir_position = 0;
  if (!lay_out(in_place, &new_offset, &dir_position)) return false;

  for (int32_t k = 0; k < kLevelEntries; ++k) {
    const int64_t e = static_cast<int64_t>(WInfo.level) + k;
    if (e >= 0 && static_cast<size_t>(e) < count) wad_bswap(static_cast<int32_t>(e), k);
  }

  // From the last entry down: every write lands at or above the end of the
  // input data of each entry still to be copied.
  for (size_t i = count; i-- > 0;) {
    const DirEntry& in = WInfo.dir_in[i];
    const DirEntry& out = WInfo.dir_out[i];
    const size_t new_size = static_cast<size_t>(out.size);
    if (WInfo.lump_changed[i] != 0) {
      const LumpData& lump = WInfo.lump_data[i];
      output.seek(new_offset[i]);
      if (lump && lump->size() == new_size) {
        output.write(lump->data(), new_size);
      } else {
        std::vector<uint8_t> bytes(new_size);
        if (lump) std::copy_n(lump->begin(), std::min(new_size, lump->size()), bytes.begin());
        output.write(bytes.data(), bytes.size());
      }
      WInfo.lump_changed[i] = 0;
    } else if (in_place && new_offset[i] == in.offset) {
      // Already where it belongs.
    } else {
      output.seek(new_offset[i]);
      output.copy_from(input, in.offset, static_cast<size_t>(in.size));
    }
  }

  std::vector<uint8_t> directory(count * sizeof(DirEntry));
  for (size_t i = 0; i < count; ++i) {
    DirEntry entry = WInfo.dir_out[i];
    entry.offset = le32s(static_cast<int32_t>(new_offset[i]));
    entry.size = le32s(entry.size);
    std::memcpy(directory.data() + i * sizeof(DirEntry), &entry, sizeof(DirEntry));
  }
  output.seek(dir_position);
  output.write(directory.data(), directory.size());

  WInfo.header.dir_offset = static_cast<int32_t>(dir_position);
  WadHeader header = WInfo.header;
  header.lump_count = le32s(header.lump_count);
  header.dir_offset = le32s(header.dir_offset);
  uint8_t header_bytes[sizeof(WadHeader)];
  std::memcpy(header_bytes, &header, sizeof header);
  output.seek(0);
  output.write(header_bytes, sizeof header_bytes);

  WInfo.release();
  return true;
}
