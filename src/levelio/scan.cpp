/*
 * Collects the lines and vertices of the levels in a WAD, straight from its directory and without
 * filling WInfo. It reads the directory, finds level markers, looks through the lumps that follow
 * each one and decodes the two it needs. Levels that lack either lump or have one outside the file
 * are left out, and the input is rewound after a full scan.
 */
#include "levelio/scan.h"

#include <bit>
#include <cstring>
#include <string>

#include "levelio/wad.h"
#include "levelio/workspace.h"

namespace {

// A name that fills the whole field has no terminating zero, so the search is bounded by the field
// size.
std::string_view entry_name(const DirEntry& entry) {
  const void* end = std::memchr(entry.name, '\0', sizeof entry.name);
  const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - entry.name)
                                       : sizeof entry.name;
  return {entry.name, length};
}

bool level_lump(std::string_view n) {
  for (int32_t position = kPosThings; position < kLevelEntries; ++position) {
    if (n == kLumpNames[position]) return true;
  }
  return false;
}

template <class Record>
bool read_records(FileImage& input, const DirEntry& entry, int32_t position, std::vector<Record>* records) {
  // The sum is made in 64 bits, so a huge offset plus size cannot wrap past the check.
  if (entry.offset < 0 || entry.size < 0 || int64_t{entry.offset} + entry.size > input.size()) return false;
  // Rounds down to whole records: 30 bytes of 14-byte records give 28 bytes, 2 records.
  std::vector<uint8_t> bytes(static_cast<size_t>(entry.size) / sizeof(Record) * sizeof(Record));
  input.seek(entry.offset);
  if (input.read(bytes.data(), bytes.size()) != bytes.size()) return false;
  // WAD fields are little-endian, so a big-endian host swaps them before they are copied into
  // records.
  if constexpr (std::endian::native == std::endian::big) lump_swap_fields(bytes, position);
  records->resize(bytes.size() / sizeof(Record));
  if (!bytes.empty()) std::memcpy(records->data(), bytes.data(), bytes.size());
  return true;
}

}  // namespace

std::vector<LevelSource> level_scan(FileImage& input, std::string_view requested) {
  std::vector<LevelSource> found;
  WadHeader header{};
  input.rewind();
  if (input.read(&header, sizeof header) != sizeof header) return found;
  const int32_t count = le32s(header.lump_count);
  const int32_t dir_offset = le32s(header.dir_offset);
  // Checked before the directory is allocated, so a false count cannot ask for more entries than
  // the file could hold.
  if (count <= 0 || dir_offset < 0 || dir_offset + int64_t{count} * 16 > input.size()) return found;
  std::vector<DirEntry> dir(static_cast<size_t>(count));
  input.seek(dir_offset);
  input.read(dir.data(), dir.size() * sizeof(DirEntry));
  for (DirEntry& entry : dir) {
    entry.offset = le32s(entry.offset);
    entry.size = le32s(entry.size);
  }
  for (size_t i = 0; i < dir.size(); ++i) {
    std::string name;
    int32_t episode = 0;
    int32_t mission = 0;
    // An empty request accepts every marker; otherwise the name must match exactly.
    if (!wad_marker(dir[i].name, &name, &episode, &mission) || (!requested.empty() && name != requested)) continue;
    const DirEntry* lines = nullptr;
    const DirEntry* vertices = nullptr;
    // Stops at the first name that is not a level lump, such as the next marker, and after ten
    // entries at most. If a name repeats, the last one counts. The pointers stay valid because
    // `dir` no longer changes size.
    for (size_t k = i + 1; k < dir.size() && k <= i + 10 && level_lump(entry_name(dir[k])); ++k) {
      if (entry_name(dir[k]) == "LINEDEFS") lines = &dir[k];
      if (entry_name(dir[k]) == "VERTEXES") vertices = &dir[k];
    }
    if (lines == nullptr || vertices == nullptr) continue;
    LevelSource source;
    if (read_records(input, *lines, kPosLinedefs, &source.lines) &&
        read_records(input, *vertices, kPosVertexes, &source.vertices)) {
      found.push_back(std::move(source));
    }
  }
  input.rewind();
  return found;
}
