#include "levelio/wad.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kHeaderBytes = static_cast<int64_t>(sizeof(WadHeader));
constexpr int64_t kEntryBytes = static_cast<int64_t>(sizeof(DirEntry));

// The marker test: the eight name bytes, read as text, scan as "E%1dM%1d".
// Stores whatever digits the scan converts, as the level search does.
bool marker_test(const char (&name)[8], int32_t* episode, int32_t* mission) {
  char text[sizeof name + 1];
  std::memcpy(text, name, sizeof name);
  text[sizeof name] = '\0';
  int e = 0;
  int m = 0;
  const int converted = std::sscanf(text, "E%1dM%1d", &e, &m);
  if (converted >= 1) *episode = e;
  if (converted >= 2) *mission = m;
  return converted == 2;
}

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

// Refuses the file: the workspace is left with empty per-entry arrays.
bool refuse(ReadReport& report, std::string reason) {
  WInfo.allocate(0);
  report.error = std::move(reason);
  return false;
}

// Why the marker at `index` cannot be a level, or an empty string when its
// ten lumps follow it and none of them is another marker.
std::string not_a_level(size_t index) {
  const size_t count = WInfo.dir_out.size();
  if (count - index < static_cast<size_t>(kLevelEntries)) {
    return "only " + std::to_string(count - index - 1) + " directory entries follow it, a level needs ten";
  }
  for (size_t k = index + 1; k < index + kLevelEntries; ++k) {
    int32_t e = 0;
    int32_t m = 0;
    if (marker_test(WInfo.dir_out[k].name, &e, &m)) {
      return entry_text(k, WInfo.dir_out[k]) + ", another level marker, lies among its ten lumps";
    }
  }
  return {};
}

}  // namespace

bool wad_read(FileImage& input, int32_t episode, int32_t mission, int32_t load_mask, ReadReport* report) {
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
  std::vector<uint8_t> directory(count * sizeof(DirEntry));
  input.seek(dir_offset);
  input.read(directory.data(), directory.size());
  for (size_t i = 0; i < count; ++i) {
    DirEntry& entry = WInfo.dir_in[i];
    std::memcpy(&entry, directory.data() + i * sizeof(DirEntry), sizeof(DirEntry));
    entry.offset = le32s(entry.offset);
    entry.size = le32s(entry.size);
    WInfo.dir_out[i] = entry;
  }
  // A negative offset or size names no place in the file and no length of data.
  for (size_t i = 0; i < count; ++i) {
    const DirEntry& entry = WInfo.dir_in[i];
    if (entry.offset < 0 || entry.size < 0) {
      const bool offset_bad = entry.offset < 0;
      return refuse(out, input.name() + ": directory " + entry_text(i, entry) + " has a negative " +
                             (offset_bad ? "offset (" + std::to_string(entry.offset)
                                         : "size (" + std::to_string(entry.size)) +
                             ")");
    }
  }

  // The search starts after the previous level's BLOCKMAP (entry 0 the first time).
  const int64_t start = WInfo.level < 0 ? 0 : static_cast<int64_t>(WInfo.level) + kLevelEntries;
  const bool any_level = episode == 0 && mission == 0;
  size_t found = count;
  for (size_t i = static_cast<size_t>(std::min<int64_t>(start, lump_count)); i < count; ++i) {
    if (!marker_test(WInfo.dir_out[i].name, &WInfo.episode, &WInfo.mission)) continue;
    if (!any_level && (WInfo.episode != episode || WInfo.mission != mission)) continue;
    const std::string reason = not_a_level(i);
    if (!reason.empty()) {
      out.warnings.push_back(input.name() + ": " + entry_text(i, WInfo.dir_out[i]) + " is not a level: " + reason);
      continue;
    }
    found = i;
    break;
  }
  if (found == count) return false;

  WInfo.level = static_cast<int32_t>(found);
  for (int32_t j = 0; j < kLevelEntries; ++j) {
    const size_t e = found + static_cast<size_t>(j);
    const DirEntry& entry = WInfo.dir_out[e];
    if ((static_cast<uint32_t>(load_mask) >> j) & 1u) {
      // A lump that runs past the end of the file keeps zero bytes at its end.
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
