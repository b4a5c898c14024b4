#include "wad/wad.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t kHeaderBytes = static_cast<int64_t>(sizeof(WadHeader));
constexpr int64_t kEntryBytes = static_cast<int64_t>(sizeof(DirEntry));

// "1 byte", "2 bytes".
std::string bytes_text(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Refuses the file: the workspace is left with empty per-entry arrays.
bool refuse(LevelWorkspace& winfo, std::string* error, std::string reason) {
  winfo.allocate(0);
  *error = std::move(reason);
  return false;
}

// Why a directory entry cannot be read from a file of `file_size` bytes, or
// an empty string when its data lies inside the file. Only a lump that has
// data can run outside the file; an entry of size 0 names no bytes.
std::string entry_outside(size_t index, const DirEntry& entry, int64_t file_size) {
  const std::string says = "directory entry " + std::to_string(index) + " (" + wad_name_text(entry.name) + ") says " +
                           bytes_text(entry.size) + " at offset " + std::to_string(entry.offset);
  const std::string file = "the file of " + bytes_text(file_size);
  if (entry.size < 0) return says + ", a negative size (" + file + ")";
  if (entry.size == 0) return {};
  if (entry.offset < 0) return says + ", before the start of " + file;
  if (static_cast<int64_t>(entry.offset) + entry.size > file_size) return says + ", past the end of " + file;
  return {};
}

// New offsets of every entry, or false when the file would not fit the
// 32-bit offsets of the directory. Lump data never starts inside the header.
bool lay_out(const LevelWorkspace& winfo, bool in_place, std::vector<int64_t>* new_offset, int64_t* dir_position) {
  const std::vector<DirEntry>& in = winfo.dir_in;
  const std::vector<DirEntry>& out = winfo.dir_out;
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

std::string wad_name_text(const char (&name)[8]) {
  std::string text;
  for (const char c : name) {
    if (c == '\0') break;
    const unsigned char u = static_cast<unsigned char>(c);
    text += (u >= 0x20 && u < 0x7F) ? c : '?';
  }
  return text;
}

std::string wad_name_escaped(const char (&name)[8]) {
  std::string text;
  for (const char c : name) {
    if (c == '\0') break;
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      text += c;
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      text += "\\x";
      text += kHex[u >> 4];
      text += kHex[u & 15];
    }
  }
  return text;
}

std::string wad_name_bytes(const char (&name)[8]) {
  size_t length = 0;
  while (length < sizeof name && name[length] != '\0') ++length;
  return std::string(name, length);
}

bool wad_read_directory(FileImage& input, LevelWorkspace& winfo, std::string* error) {
  winfo.level = kNoLevel;
  winfo.level_end = 0;
  uint8_t header_bytes[sizeof(WadHeader)] = {};
  input.read_at(0, header_bytes, sizeof header_bytes);
  std::memcpy(&winfo.header, header_bytes, sizeof header_bytes);
  winfo.header.lump_count = le32s(winfo.header.lump_count);
  winfo.header.dir_offset = le32s(winfo.header.dir_offset);
  const int32_t lump_count = winfo.header.lump_count;
  const int32_t dir_offset = winfo.header.dir_offset;

  // The header is checked before anything is allocated for it.
  if (lump_count < 0) {
    return refuse(winfo, error, input.name() + ": the header gives a negative number of directory entries (" +
                                    std::to_string(lump_count) + ")");
  }
  if (lump_count > 0) {
    const int64_t dir_end = static_cast<int64_t>(dir_offset) + kEntryBytes * lump_count;
    if (dir_offset < 0 || dir_end > input.size()) {
      return refuse(winfo, error, input.name() + ": the directory of " + std::to_string(lump_count) +
                                      " entries at offset " + std::to_string(dir_offset) +
                                      " does not lie inside the file of " + std::to_string(input.size()) + " bytes");
    }
  }

  winfo.allocate(lump_count);
  const size_t count = static_cast<size_t>(lump_count);
  std::vector<DirEntry>& dir = winfo.dir_in;
  if (count > 0) input.read_at(dir_offset, dir.data(), count * sizeof(DirEntry));
  for (DirEntry& entry : dir) {
    entry.offset = le32s(entry.offset);
    entry.size = le32s(entry.size);
    if (entry.size == 0 && (entry.offset < 0 || entry.offset > input.size())) entry.offset = 0;
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string outside = entry_outside(i, dir[i], input.size());
    if (!outside.empty()) return refuse(winfo, error, input.name() + ": " + outside);
  }
  winfo.dir_out = winfo.dir_in;
  return true;
}

bool wad_write(LevelWorkspace& winfo, FileImage& input, FileImage& output, bool in_place) {
  const size_t count = winfo.dir_out.size();
  if (winfo.dir_in.size() != count || winfo.lump_data.size() != count || winfo.lump_changed.size() != count ||
      winfo.entry_count.size() != count || static_cast<size_t>(winfo.header.lump_count) != count) {
    return false;
  }
  std::vector<int64_t> new_offset;
  int64_t dir_position = 0;
  if (!lay_out(winfo, in_place, &new_offset, &dir_position)) return false;

  // From the last entry down: every write lands at or above the end of the
  // input data of each entry still to be copied.
  for (size_t i = count; i-- > 0;) {
    const DirEntry& in = winfo.dir_in[i];
    const DirEntry& out = winfo.dir_out[i];
    const size_t new_size = static_cast<size_t>(out.size);
    if (winfo.lump_changed[i] != 0) {
      const LumpData& lump = winfo.lump_data[i];
      output.seek(new_offset[i]);
      // Bytes in memory, and zeros up to the lump's size (a zero-filled
      // lump holds none), which take no memory in the image.
      const size_t held = lump ? std::min(new_size, lump->size()) : 0;
      if (held > 0) output.write(lump->data(), held);
      output.write_zeros(new_size - held);
    } else if (in_place && new_offset[i] == in.offset) {
      // Already where it belongs.
    } else {
      // The lumps below that lie just before this one in the input and
      // land just before it in the output move with it in one copy: the
      // same bytes as lump by lump, since a copy reads its source as it was
      // and none of their writes lands on a lump still to be copied. Behind
      // a level that grew, that is every lump up to the next gap.
      int64_t from = in.offset;
      int64_t to = new_offset[i];
      for (size_t k = i; k-- > 0;) {
        const DirEntry& below = winfo.dir_in[k];
        if (winfo.lump_changed[k] != 0 || below.size != winfo.dir_out[k].size) break;
        if (below.size == 0) continue;  // copies nothing
        if (static_cast<int64_t>(below.offset) + below.size != from || new_offset[k] + below.size != to) break;
        from = below.offset;
        to = new_offset[k];
        i = k;
      }
      output.seek(to);
      output.copy_from(input, from, static_cast<size_t>(static_cast<int64_t>(in.offset) + in.size - from));
    }
  }

  std::vector<uint8_t> directory(count * sizeof(DirEntry));
  for (size_t i = 0; i < count; ++i) {
    DirEntry entry = winfo.dir_out[i];
    entry.offset = le32s(static_cast<int32_t>(new_offset[i]));
    entry.size = le32s(entry.size);
    std::memcpy(directory.data() + i * sizeof(DirEntry), &entry, sizeof(DirEntry));
  }
  output.seek(dir_position);
  output.write(directory.data(), directory.size());

  WadHeader header = winfo.header;
  header.lump_count = le32s(header.lump_count);
  header.dir_offset = le32s(static_cast<int32_t>(dir_position));
  uint8_t header_bytes[sizeof(WadHeader)];
  std::memcpy(header_bytes, &header, sizeof header);
  output.seek(0);
  output.write(header_bytes, sizeof header_bytes);

  // The workspace now describes the file written.
  winfo.header.dir_offset = static_cast<int32_t>(dir_position);
  for (size_t i = 0; i < count; ++i) {
    winfo.dir_out[i].offset = static_cast<int32_t>(new_offset[i]);
    winfo.lump_data[i].reset();
    winfo.lump_changed[i] = 0;
    winfo.entry_count[i] = 0;
  }
  winfo.dir_in = winfo.dir_out;
  return true;
}
