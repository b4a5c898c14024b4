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

// Where the layout puts entry i, after it put entry i - 1 at `before`,
// ending at `end` (both unused for i == 0). Lump data never starts inside
// the header.
int64_t place_entry(const LevelWorkspace& winfo, size_t i, int64_t before, int64_t end, bool in_place) {
  const DirEntry& in = winfo.dir_in[i];
  int64_t offset;
  if (i == 0) {
    offset = std::max<int64_t>(in.offset, kHeaderBytes);
  } else if (in_place && winfo.dir_in[i - 1].offset != 0) {
    const int64_t room = static_cast<int64_t>(in.offset) - winfo.dir_in[i - 1].offset;
    offset = before + std::max<int64_t>(winfo.dir_out[i - 1].size, room);
  } else {
    offset = end;
  }
  if (in_place) offset = std::max<int64_t>(offset, in.offset);
  return offset;
}

// True when entry i can be laid out: no negative size or offset.
bool entry_sound(const LevelWorkspace& winfo, size_t i) {
  return winfo.dir_out[i].size >= 0 && winfo.dir_in[i].size >= 0 && winfo.dir_in[i].offset >= 0;
}

// New offsets of every entry, or false when the file would not fit the
// 32-bit offsets of the directory.
bool lay_out(const LevelWorkspace& winfo, bool in_place, std::vector<int64_t>* new_offset, int64_t* dir_position) {
  const size_t count = winfo.dir_out.size();
  new_offset->assign(count, 0);
  int64_t end = kHeaderBytes;  // the new end of the previous lump
  for (size_t i = 0; i < count; ++i) {
    if (!entry_sound(winfo, i)) return false;
    const int64_t offset = place_entry(winfo, i, i > 0 ? (*new_offset)[i - 1] : 0, end, in_place);
    (*new_offset)[i] = offset;
    end = offset + winfo.dir_out[i].size;
    if (end > INT32_MAX) return false;
  }
  *dir_position = end;
  return true;
}

// The bytes of entry i's new lump held in memory: the rest up to its size
// are zeros.
int64_t lump_held(const LevelWorkspace& winfo, size_t i) {
  const LumpData& lump = winfo.lump_data[i];
  const size_t new_size = static_cast<size_t>(winfo.dir_out[i].size);
  return lump ? static_cast<int64_t>(std::min(new_size, lump->size())) : 0;
}

// Writes entry i's lump at `offset`: its bytes in memory and zeros up to
// its size (a zero-filled lump holds none), which take no memory in the
// image.
void write_changed(const LevelWorkspace& winfo, size_t i, int64_t offset, FileImage& output) {
  const size_t held = static_cast<size_t>(lump_held(winfo, i));
  output.seek(offset);
  if (held > 0) output.write(winfo.lump_data[i]->data(), held);
  output.write_zeros(static_cast<size_t>(winfo.dir_out[i].size) - held);
}

// Writes the directory of `entries` at `position`, skipping the entries
// `skip` names (ascending) and putting in the entries of `put` at their
// indices in the directory written (ascending), a block of entries at a
// time.
void write_entries(const std::vector<DirEntry>& entries, const std::vector<size_t>& skip,
                   const std::vector<std::pair<size_t, DirEntry>>& put, int64_t position, FileImage& output) {
  constexpr size_t kBlock = 4096;
  std::vector<uint8_t> block;
  block.reserve(std::min(entries.size() + put.size(), kBlock) * sizeof(DirEntry));
  output.seek(position);
  const auto add = [&block, &output](DirEntry entry) {
    entry.offset = le32s(entry.offset);
    entry.size = le32s(entry.size);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    block.insert(block.end(), bytes, bytes + sizeof entry);
    if (block.size() == kBlock * sizeof(DirEntry)) {
      output.write(block.data(), block.size());
      block.clear();
    }
  };
  size_t k = 0;
  size_t p = 0;
  size_t written = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (k < skip.size() && skip[k] == i) {
      ++k;
      continue;
    }
    for (; p < put.size() && put[p].first == written; ++p, ++written) add(put[p].second);
    add(entries[i]);
    ++written;
  }
  for (; p < put.size(); ++p) add(put[p].second);
  output.write(block.data(), block.size());
}

// Writes the header of a file of `count` entries whose directory lies at
// `dir_offset`.
void write_header(const WadHeader& header, size_t count, int64_t dir_offset, FileImage& output) {
  WadHeader bytes = header;
  bytes.lump_count = le32s(static_cast<int32_t>(count));
  bytes.dir_offset = le32s(static_cast<int32_t>(dir_offset));
  uint8_t header_bytes[sizeof(WadHeader)];
  std::memcpy(header_bytes, &bytes, sizeof bytes);
  output.seek(0);
  output.write(header_bytes, sizeof header_bytes);
}

// Puts the directory of the last pass, which the image still lacks, where
// the header says, as that pass would have: a level in hand's changes and
// the entries it was given are not in it yet. With `header`, the header of
// that pass too.
void write_pending(LevelWorkspace& winfo, FileImage& output, bool header = false) {
  if (winfo.directory_pending == 0) return;
  winfo.settle(SIZE_MAX);
  const size_t written = static_cast<size_t>(winfo.directory_pending) / sizeof(DirEntry);
  // A level in hand was given entries, or had some taken out.
  const bool given = winfo.dir_in.size() != written || !winfo.dropped.empty();
  write_entries(winfo.dir_in, given ? winfo.added : std::vector<size_t>{},
                given ? winfo.dropped : std::vector<std::pair<size_t, DirEntry>>{}, winfo.header.dir_offset, output);
  winfo.directory_pending = 0;
  if (header) write_header(winfo.header, written, winfo.header.dir_offset, output);
}

// The entries after a gap in the new layout, as wad/workspace.h keeps them.
std::vector<size_t> gaps_of(const std::vector<int64_t>& offset, const std::vector<DirEntry>& out) {
  std::vector<size_t> gaps;
  const size_t count = offset.size();
  for (size_t i = count; i-- > 1;) {
    if (offset[i] > offset[i - 1] + out[i - 1].size) gaps.push_back(count - i);
  }
  return gaps;
}

// The pass as the first one makes it: the whole file laid out and copied.
bool write_whole(LevelWorkspace& winfo, FileImage& input, FileImage& output, bool in_place) {
  const size_t count = winfo.dir_out.size();
  winfo.settle(SIZE_MAX);
  std::vector<int64_t> new_offset;
  int64_t dir_position = 0;
  if (!lay_out(winfo, in_place, &new_offset, &dir_position)) return false;
  // The image gets the directory the last pass left out before anything
  // can be written beside it; a new file has none.
  if (in_place) {
    write_pending(winfo, output);
  } else {
    winfo.directory_pending = 0;
  }

  // From the last entry down: every write lands at or above the end of the
  // input data of each entry still to be copied.
  for (size_t i = count; i-- > 0;) {
    const DirEntry& in = winfo.dir_in[i];
    if (winfo.lump_changed[i] != 0) {
      write_changed(winfo, i, new_offset[i], output);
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
      const int64_t top = static_cast<int64_t>(in.offset) + in.size;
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
      output.copy_from(input, from, static_cast<size_t>(top - from));
    }
  }

  // The workspace now describes the file written.
  winfo.header.dir_offset = static_cast<int32_t>(dir_position);
  for (size_t i = 0; i < count; ++i) {
    winfo.dir_out[i].offset = static_cast<int32_t>(new_offset[i]);
    winfo.lump_data[i].reset();
    winfo.lump_changed[i] = 0;
    winfo.entry_count[i] = 0;
  }
  winfo.dir_in = winfo.dir_out;
  winfo.dropped.clear();
  winfo.gaps = gaps_of(new_offset, winfo.dir_out);
  // The header now, as this pass would have it (the last pass's follows at
  // the end): in a piece of its own, the one at the end takes its place.
  write_header(winfo.header, count, dir_position, output);
  winfo.laid_out = true;
  winfo.directory_pending = static_cast<int64_t>(count * sizeof(DirEntry));
  return true;
}

// A stretch of the entries after the level in hand that has no gap: its
// bytes lie in one piece.
struct Stretch {
  int64_t from;  // where its bytes begin and end now
  int64_t to;
};

// The pass of a laid-out file in place whose changes lie in the level in
// hand, entries [level, changes_end()): the entries before it stay where they
// are, the level is laid out entry by entry, and the entries after it (each
// as it was, with room at least its size before the next) all move by the
// distance the first of them moves, which the workspace keeps owing them.
bool write_level(LevelWorkspace& winfo, FileImage& image) {
  const size_t count = winfo.dir_out.size();
  const size_t first = static_cast<size_t>(winfo.level);
  const size_t tail = winfo.changes_end();  // the first entry after the level and its GL set
  winfo.settle(tail + 1);

  // The level's layout, and the first entry after it.
  const size_t last = std::min(tail + 1, count);
  std::vector<int64_t> new_offset(last - first);
  int64_t before = first > 0 ? winfo.dir_in[first - 1].offset : 0;
  int64_t end = first > 0 ? before + winfo.dir_out[first - 1].size : kHeaderBytes;
  for (size_t i = first; i < last; ++i) {
    if (!entry_sound(winfo, i)) return false;
    before = place_entry(winfo, i, before, end, true);
    new_offset[i - first] = before;
    end = before + winfo.dir_out[i].size;
    if (end > INT32_MAX) return false;
  }
  const int64_t moved = tail < count ? new_offset[tail - first] - winfo.dir_in[tail].offset : 0;
  const auto now_at = [&winfo](size_t i) {
    return static_cast<int64_t>(winfo.dir_in[i].offset) + (i >= winfo.shift_from ? winfo.shift : 0);
  };
  int64_t dir_position = end;
  if (tail < count) {
    dir_position = now_at(count - 1) + winfo.dir_in[count - 1].size + moved;
    if (dir_position > INT32_MAX) return false;
  }

  // The stretches after the level, from the top down: the entries that
  // begin after a gap split them.
  while (!winfo.gaps.empty() && winfo.gaps.back() >= count - tail) winfo.gaps.pop_back();
  std::vector<Stretch> stretches;
  if (moved > 0) {
    size_t top = count;  // the stretch ends below this entry
    for (size_t k = 0; k <= winfo.gaps.size(); ++k) {
      const size_t bottom = k < winfo.gaps.size() ? count - winfo.gaps[k] : tail;
      const int64_t from = now_at(bottom);
      const int64_t to = now_at(top - 1) + winfo.dir_in[top - 1].size;
      if (to > from) stretches.push_back({from, to});
      top = bottom;
    }
  }

  // What the pass writes, from the top down, and the new directory must
  // cover every byte of the directory left out: else those bytes would read
  // otherwise than after a pass that wrote it, and it is written first. (A
  // last lump that shrank brings the new directory down.)
  if (winfo.directory_pending > 0) {
    const int64_t low = winfo.header.dir_offset;
    const int64_t high = low + winfo.directory_pending;
    const int64_t new_high = dir_position + static_cast<int64_t>(count * sizeof(DirEntry));
    int64_t need = new_high < high ? INT64_MAX : std::min(dir_position, high);
    auto cover = [&need, low](int64_t from, int64_t to) {
      if (need <= low || from >= need || from == to) return;
      if (to < need) {
        need = INT64_MAX;  // a hole: never covered
        return;
      }
      need = from;
    };
    for (const Stretch& s : stretches) cover(s.from + moved, s.to + moved);
    for (size_t i = last; i-- > first;) {
      if (i == tail) continue;
      const bool writes = winfo.lump_changed[i] != 0 || new_offset[i - first] != winfo.dir_in[i].offset;
      if (writes) cover(new_offset[i - first], new_offset[i - first] + winfo.dir_out[i].size);
    }
    if (need > low) write_pending(winfo, image);
  }

  // Every write lands at or above the end of each lump still to be read.
  for (const Stretch& s : stretches) {
    image.seek(s.from + moved);
    image.copy_from(image, s.from, static_cast<size_t>(s.to - s.from));
  }
  // Rebuilt lumps that follow one another are written as one, a piece of
  // the image rather than one each.
  const auto held_whole = [&winfo](size_t i) {
    const LumpData& lump = winfo.lump_data[i];
    return winfo.lump_changed[i] != 0 && lump && lump->size() >= static_cast<size_t>(winfo.dir_out[i].size);
  };
  std::vector<uint8_t> run;
  for (size_t i = tail; i-- > first;) {
    const int64_t offset = new_offset[i - first];
    size_t low = i;
    while (winfo.lump_changed[i] != 0 && low > first && held_whole(low - 1) &&
           new_offset[low - 1 - first] + winfo.dir_out[low - 1].size == new_offset[low - first]) {
      --low;
    }
    if (low < i) {
      // Entries low to i - 1 whole, then entry i as write_changed writes it.
      run.clear();
      for (size_t k = low; k <= i; ++k) {
        const LumpData& lump = winfo.lump_data[k];
        const size_t size = static_cast<size_t>(winfo.dir_out[k].size);
        if (lump) run.insert(run.end(), lump->begin(), lump->begin() + static_cast<std::ptrdiff_t>(std::min(size, lump->size())));
      }
      const int64_t top_held = lump_held(winfo, i);
      image.seek(new_offset[low - first]);
      image.write(run.data(), run.size());
      image.write_zeros(static_cast<size_t>(winfo.dir_out[i].size - top_held));
      i = low;
    } else if (winfo.lump_changed[i] != 0) {
      write_changed(winfo, i, offset, image);
    } else if (offset != winfo.dir_in[i].offset) {
      image.seek(offset);
      image.copy_from(image, winfo.dir_in[i].offset, static_cast<size_t>(winfo.dir_in[i].size));
    }
  }

  // The workspace now describes the file written: the level's entries here,
  // the ones after it by what they are owed.
  winfo.header.dir_offset = static_cast<int32_t>(dir_position);
  for (size_t i = first; i < last; ++i) {
    winfo.dir_out[i].offset = static_cast<int32_t>(new_offset[i - first]);
    winfo.dir_in[i] = winfo.dir_out[i];
    if (i < tail) {
      winfo.lump_data[i].reset();
      winfo.lump_changed[i] = 0;
      winfo.entry_count[i] = 0;
    }
  }
  // Entries brought up to date beyond the level owe the distance too: all
  // of them at once when none owed anything.
  if (winfo.shift == 0) winfo.shift_from = last;
  for (size_t i = last; i < winfo.shift_from; ++i) {
    winfo.dir_in[i].offset = static_cast<int32_t>(winfo.dir_in[i].offset + moved);
    winfo.dir_out[i].offset = static_cast<int32_t>(winfo.dir_out[i].offset + moved);
  }
  winfo.shift += moved;
  winfo.dropped.clear();
  winfo.directory_pending = static_cast<int64_t>(count * sizeof(DirEntry));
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
  winfo.gl_end = 0;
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

bool wad_write_lumps(LevelWorkspace& winfo, FileImage& input, FileImage& output, bool in_place, bool whole) {
  const size_t count = winfo.dir_out.size();
  if (winfo.dir_in.size() != count || winfo.lump_data.size() != count || winfo.lump_changed.size() != count ||
      winfo.entry_count.size() != count || static_cast<size_t>(winfo.header.lump_count) != count) {
    return false;
  }
  const bool one_level = winfo.level >= 0 && static_cast<size_t>(winfo.level) < winfo.level_end &&
                         winfo.changes_end() <= count;
  if (!whole && in_place && winfo.laid_out && one_level && &input == &output) return write_level(winfo, output);
  return write_whole(winfo, input, output, in_place);
}

void wad_write_directory(LevelWorkspace& winfo, FileImage& output) { write_pending(winfo, output, true); }

bool wad_write(LevelWorkspace& winfo, FileImage& input, FileImage& output, bool in_place) {
  if (!wad_write_lumps(winfo, input, output, in_place)) return false;
  wad_write_directory(winfo, output);
  return true;
}
