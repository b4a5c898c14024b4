/*
 * Turns a WAD image in memory into lumps and back, finds the levels in it, renames level markers
 * in place, and moves images to and from disk. Parsing and renaming both pass through
 * wadfile_directory first, which bounds-checks the directory and each lump, so the code after it
 * indexes the image without checks of its own. Level detection works on a plain list of eight-byte
 * names, which lets a parsed WadFile and a raw image share it. Functions that can fail fill an
 * error string and return false, or -1 when renaming.
 */
#include "wadfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Built from single bytes, so neither the host's byte order nor the alignment of p matters. The
// bits are copied into a signed value: FF FF FF FF gives -1, which callers reject as a negative
// offset or count.
int32_t read_le32(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  int32_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

// Overwrites four bytes in place; the vector must already reach at + 4.
void put_le32(std::vector<uint8_t>& out, size_t at, int32_t value) {
  uint32_t v;
  std::memcpy(&v, &value, sizeof v);
  for (int k = 0; k < 4; ++k) out[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

// A name of a full eight characters has no terminating zero, so the length is bounded here instead
// of relying on a C string.
std::string name_text(const char raw[8]) {
  size_t n = 0;
  while (n < 8 && raw[n] != '\0') ++n;
  return std::string(raw, n);
}

}  // namespace

bool wadfile_directory(const std::vector<uint8_t>& image, std::vector<WadEntry>* entries, std::string* error) {
  if (image.size() < 12) {
    *error = "shorter than a WAD header";
    return false;
  }
  const int32_t count = read_le32(image.data() + 4);
  const int32_t dir = read_le32(image.data() + 8);
  // The sum is taken in 64 bits because count * 16 can exceed 32. With 2 entries at offset 12 the
  // image needs at least 44 bytes. Passing this also limits the allocation below to what the image
  // can really hold.
  if (count < 0 || dir < 0 || static_cast<uint64_t>(dir) + static_cast<uint64_t>(count) * 16 > image.size()) {
    *error = "directory of " + std::to_string(count) + " entries at " + std::to_string(dir) + " lies outside the file";
    return false;
  }
  entries->assign(static_cast<size_t>(count), WadEntry{});
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* at = image.data() + static_cast<size_t>(dir) + 16 * static_cast<size_t>(i);
    WadEntry& entry = (*entries)[static_cast<size_t>(i)];
    entry.offset = read_le32(at);
    entry.size = read_le32(at + 4);
    std::memcpy(entry.raw_name, at + 8, 8);
    // An empty lump must have its offset inside the image too, though offset 0 or one equal to the
    // image size passes. On failure the entries read so far stay in the output.
    if (entry.size < 0 || entry.offset < 0 ||
        static_cast<uint64_t>(entry.offset) + static_cast<uint64_t>(entry.size) > image.size()) {
      *error = "lump " + std::to_string(i) + " (" + wadfile_printable(entry.raw_name) + ") of " +
               std::to_string(entry.size) + " bytes at " + std::to_string(entry.offset) + " lies outside the file";
      return false;
    }
  }
  return true;
}

// The output WadFile is untouched when the directory is bad. Each lump gets its own copy of its
// bytes, so the image need not outlive the result, and lumps that share bytes in the image become
// separate.
bool wadfile_parse(const std::vector<uint8_t>& image, WadFile* wad, std::string* error) {
  std::vector<WadEntry> entries;
  if (!wadfile_directory(image, &entries, error)) return false;
  std::memcpy(wad->id, image.data(), 4);
  wad->dir_offset = read_le32(image.data() + 8);
  wad->lumps.clear();
  wad->lumps.reserve(entries.size());
  for (const WadEntry& entry : entries) {
    WadLump lump;
    lump.offset = entry.offset;
    std::memcpy(lump.raw_name, entry.raw_name, 8);
    lump.name = name_text(lump.raw_name);
    lump.data.assign(image.begin() + entry.offset, image.begin() + entry.offset + entry.size);
    wad->lumps.push_back(std::move(lump));
  }
  return true;
}

// Lays out the 12-byte header, the lump data in order, then the directory; the offsets stored in
// the WadFile are ignored. Lumps of 5 and 0 bytes put the directory at 17 and give 49 bytes in
// all. The empty lump's offset is then 17, or 0 with empty_at_zero.
std::vector<uint8_t> wadfile_bytes(const WadFile& wad, bool empty_at_zero) {
  size_t total = 12;
  for (const WadLump& lump : wad.lumps) total += lump.data.size();
  std::vector<uint8_t> out(total + 16 * wad.lumps.size(), 0);
  std::memcpy(out.data(), wad.id, 4);
  put_le32(out, 4, static_cast<int32_t>(wad.lumps.size()));
  put_le32(out, 8, static_cast<int32_t>(total));
  size_t at = 12;
  for (size_t i = 0; i < wad.lumps.size(); ++i) {
    const WadLump& lump = wad.lumps[i];
    const size_t entry = total + 16 * i;
    const bool zero = empty_at_zero && lump.data.empty();
    put_le32(out, entry, zero ? 0 : static_cast<int32_t>(at));
    put_le32(out, entry + 4, static_cast<int32_t>(lump.data.size()));
    std::memcpy(out.data() + entry + 8, lump.raw_name, 8);
    if (!lump.data.empty()) std::memcpy(out.data() + at, lump.data.data(), lump.data.size());
    at += lump.data.size();
  }
  return out;
}

WadLump wadfile_lump(const std::string& name, std::vector<uint8_t> data) {
  WadLump lump;
  // A name longer than eight characters is cut; lump.name is then derived from the raw bytes, so
  // the two agree.
  std::memcpy(lump.raw_name, name.data(), name.size() < 8 ? name.size() : 8);
  lump.name = name_text(lump.raw_name);
  lump.data = std::move(data);
  return lump;
}

// Accepts ExMy with single digits or MAPnn with two, followed by zero bytes only, so E1M10 is
// refused. MAP07 yields episode 0 and mission 7; MAP00 is refused, while a 0 digit in the ExMy
// form passes. Either output may be null, and neither is written on failure.
bool wadfile_is_marker(const char raw_name[8], int* episode, int* mission) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto zero_from = [raw_name](size_t k) {
    for (; k < 8; ++k) {
      if (raw_name[k] != '\0') return false;
    }
    return true;
  };
  int e = 0;
  int m = 0;
  if (raw_name[0] == 'E' && digit(raw_name[1]) && raw_name[2] == 'M' && digit(raw_name[3]) && zero_from(4)) {
    e = raw_name[1] - '0';
    m = raw_name[3] - '0';
  } else if (std::memcmp(raw_name, "MAP", 3) == 0 && digit(raw_name[3]) && digit(raw_name[4]) && zero_from(5)) {
    m = (raw_name[3] - '0') * 10 + (raw_name[4] - '0');
    if (m == 0) return false;
  } else {
    return false;
  }
  if (episode) *episode = e;
  if (mission) *mission = m;
  return true;
}

namespace {

// The index is the lump's position in a level and also its slot in WadLevelShape::at, where slot 0
// belongs to the marker.
constexpr const char* kLumpNames[11] = {"",         "THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                        "SSECTORS", "NODES",  "SECTORS",  "REJECT",   "BLOCKMAP"};

// True when the eight name bytes are `text` and then zero bytes only.
bool name_is(const std::array<char, 8>& name, const char* text) {
  const size_t n = std::strlen(text);
  if (std::memcmp(name.data(), text, n) != 0) return false;
  for (size_t k = n; k < 8; ++k) {
    if (name[k] != '\0') return false;
  }
  return true;
}

// The level position (THINGS 1 to BLOCKMAP 10) whose lump name the entry
// has, or 0 for any other name.
int lump_position(const std::array<char, 8>& name) {
  // Starts at 1 because the blank text in slot 0 would match an all-zero name.
  for (int j = 1; j <= 10; ++j) {
    if (name_is(name, kLumpNames[j])) return j;
  }
  return 0;
}

std::string entry_text(size_t index, const std::array<char, 8>& name) {
  return "entry " + std::to_string(index) + " (" + wadfile_printable(name.data()) + ")";
}

// "A", "A and B", "A, B and C".
std::string name_list(const std::vector<std::string>& names) {
  std::string text;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

}  // namespace

std::string wadfile_printable(const char raw_name[8]) {
  std::string text;
  for (size_t k = 0; k < 8 && raw_name[k] != '\0'; ++k) {
    const unsigned char c = static_cast<unsigned char>(raw_name[k]);
    // The backslash is escaped as well, so a literal one in a name can't be mistaken for the start
    // of an escape.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text;
}

// Decides whether the entry at `marker` begins a level, by the names that follow it. Any name may
// serve as a marker, but only a standard one that fails gets kNotALevel and a reason. `marker`
// must be a valid index.
WadLevelShape wadfile_level_shape(const std::vector<std::array<char, 8>>& names, size_t marker) {
  WadLevelShape shape;
  // -1 means the lump is absent. The end stays at marker + 1 unless a complete run of level lumps
  // is found below.
  std::fill(std::begin(shape.at), std::end(shape.at), -1);
  shape.at[0] = static_cast<int64_t>(marker);
  shape.end = marker + 1;
  const bool standard = wadfile_is_marker(names[marker].data());
  // What a marker name that begins no level is told; other names say nothing.
  auto not_a_level = [&](std::string reason) {
    if (standard) {
      shape.kind = WadLevelShape::Kind::kNotALevel;
      shape.reason = std::move(reason);
    }
    return shape;
  };
  // A level lump can't be a marker itself; otherwise a doubled THINGS before the remaining lumps
  // would make the first one look like a level.
  if (names[marker][0] == '\0' || lump_position(names[marker]) != 0) return shape;
  const size_t count = names.size();
  if (marker + 1 < count && name_is(names[marker + 1], "TEXTMAP")) {
    shape.kind = WadLevelShape::Kind::kUdmf;
    return shape;
  }
  int last = 0;
  size_t j = marker + 1;
  // Stops once BLOCKMAP is taken, so whatever follows it is neither a repeat nor out of order.
  for (; j < count && last < 10; ++j) {
    const int position = lump_position(names[j]);
    if (position == 0) break;
    // Tested before the order, since a repeat directly after its twin has position == last and
    // would pass the check below.
    if (shape.at[position] >= 0) {
      const size_t first = static_cast<size_t>(shape.at[position]);
      return not_a_level(entry_text(j, names[j]) + " repeats its " + entry_text(first, names[first]));
    }
    // Only going backwards is an error; gaps are allowed, so SECTORS may follow VERTEXES directly.
    if (position < last) {
      return not_a_level(entry_text(j, names[j]) + " comes after its " + kLumpNames[last] +
                         ", out of the order THINGS, LINEDEFS, SIDEDEFS, VERTEXES, SEGS, SSECTORS, NODES, SECTORS, "
                         "REJECT, BLOCKMAP");
    }
    shape.at[position] = static_cast<int64_t>(j);
    last = position;
  }
  if (last == 0) {
    // j equals count when the marker is the last entry, and names[j] would then be out of range.
    return not_a_level(j < count ? "the entry after it, " + entry_text(j, names[j]) + ", is no level lump"
                                 : std::string("no entry follows it"));
  }
  std::vector<std::string> missing;
  for (const int required : {1, 2, 3, 4, 8}) {
    if (shape.at[required] < 0) missing.push_back(kLumpNames[required]);
  }
  if (!missing.empty()) {
    return not_a_level("it lacks " + name_list(missing) +
                       "; a level has at least THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS");
  }
  // j is the first entry not taken: a marker at 0 with all ten lumps gives 11. A BEHAVIOR lump
  // sits at this index, outside the range.
  shape.end = j;
  shape.kind = j < count && name_is(names[j], "BEHAVIOR") ? WadLevelShape::Kind::kHexen : WadLevelShape::Kind::kDoom;
  return shape;
}

// Tries each entry as a marker. The result includes standard names that begin no level, with their
// reasons, so callers must filter out kNotALevel if they want real levels.
std::vector<WadLevelFound> wadfile_level_scan(const std::vector<std::array<char, 8>>& names) {
  std::vector<WadLevelFound> found;
  for (size_t i = 0; i < names.size(); ++i) {
    WadLevelShape shape = wadfile_level_shape(names, i);
    if (shape.kind != WadLevelShape::Kind::kNone) found.push_back(WadLevelFound{i, std::move(shape)});
  }
  return found;
}

std::vector<std::array<char, 8>> wadfile_names(const WadFile& wad) {
  std::vector<std::array<char, 8>> names(wad.lumps.size());
  for (size_t i = 0; i < wad.lumps.size(); ++i) std::memcpy(names[i].data(), wad.lumps[i].raw_name, 8);
  return names;
}

std::vector<size_t> wadfile_levels(const WadFile& wad) {
  std::vector<size_t> levels;
  for (const WadLevelFound& f : wadfile_level_scan(wadfile_names(wad))) {
    if (f.shape.kind != WadLevelShape::Kind::kNotALevel) levels.push_back(f.marker);
  }
  return levels;
}

namespace {

// Opens the file a UTF-8 path names (on Windows through the wide-character call).
std::FILE* open_file(const std::string& path, const char* mode) {
#if defined(_WIN32)
  const std::filesystem::path wide(std::u8string(path.begin(), path.end()));
  // Widens character by character, which is right only for ASCII modes such as "rb".
  const std::wstring wide_mode(mode, mode + std::strlen(mode));
  return ::_wfopen(wide.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace

bool wadfile_load(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::FILE* f = open_file(path, "rb");
  if (!f) {
    *error = "unable to open " + path + " for reading";
    return false;
  }
  bytes->clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart and must
  // be asked before the close. After an error the bytes read so far remain in the output.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *error = "error reading " + path;
  return ok;
}

bool wadfile_save(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::FILE* f = open_file(path, "wb");
  if (!f) {
    *error = "unable to open " + path + " for writing";
    return false;
  }
  const bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered data may reach the disk only at fclose, so a failed close counts as a failed write.
  // The file was truncated on opening, so its old content is gone either way.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) *error = "error writing " + path;
  return wrote && closed;
}

namespace {

// Renames the level markers for which `rename` gives a new name.
template <class Rename>
int rename_markers(std::vector<uint8_t>* image, std::string* error, Rename rename) {
  // `rename` gets the old raw name and a zeroed eight-byte buffer, and returns false to leave that
  // marker alone. The result is the number renamed, or -1 for a bad directory.
  std::vector<WadEntry> entries;
  if (!wadfile_directory(*image, &entries, error)) return -1;
  std::vector<std::array<char, 8>> names(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(names[i].data(), entries[i].raw_name, 8);
  const size_t dir = static_cast<size_t>(read_le32(image->data() + 8));
  int renamed = 0;
  for (const WadLevelFound& level : wadfile_level_scan(names)) {
    if (level.shape.kind == WadLevelShape::Kind::kNotALevel) continue;
    char name[8] = {};
    if (!rename(names[level.marker].data(), name)) continue;
    // The name follows the entry's 4-byte offset and 4-byte size. Only these eight bytes change,
    // so the image keeps its size and layout.
    std::memcpy(image->data() + dir + 16 * level.marker + 8, name, 8);
    ++renamed;
  }
  return renamed;
}

}  // namespace

int maprename_apply(std::vector<uint8_t>* image, std::string* error) {
  return rename_markers(image, error, [](const char* raw, char* name) {
    int episode = 0;
    int nn = 0;
    // MAP81 is the last that fits, as E9M9; a higher number would need an episode digit above 9.
    if (!wadfile_is_marker(raw, &episode, &nn) || raw[0] != 'M' || nn > 81) return false;
    name[0] = 'E';
    // Nine missions to an episode, counted from zero: MAP15 gives 14 / 9 = 1 and 14 % 9 = 5, hence
    // E2M6.
    name[1] = static_cast<char>('1' + (nn - 1) / 9);
    name[2] = 'M';
    name[3] = static_cast<char>('1' + (nn - 1) % 9);
    return true;
  });
}

int maprename_back_apply(std::vector<uint8_t>* image, std::string* error) {
  return rename_markers(image, error, [](const char* raw, char* name) {
    int episode = 0;
    int mission = 0;
    // Episode or mission 0 has no counterpart among the MAPnn names and is skipped.
    if (!wadfile_is_marker(raw, &episode, &mission) || raw[0] != 'E' || episode == 0 || mission == 0) return false;
    // Inverse of maprename_apply: E2M6 gives 1 * 9 + 6 = 15, hence MAP15. The largest, E9M9, gives
    // 81, so two digits suffice.
    const int nn = (episode - 1) * 9 + mission;
    std::memcpy(name, "MAP", 3);
    name[3] = static_cast<char>('0' + nn / 10);
    name[4] = static_cast<char>('0' + nn % 10);
    return true;
  });
}
