/*
 * Copies the line and vertex records of each level that wad_levels finds, leaving out a level when
 * either lump cannot be read, and rewinds the input afterwards.
 */
#include "wad/scan.h"

#include <bit>
#include <cstring>

#include "wad/wad.h"
#include "wad/workspace.h"

namespace {

template <class Record>
bool read_records(FileImage& input, const DirEntry& entry, int32_t position, std::vector<Record>* records) {
  // The sum is taken in 64 bits, since two large 32-bit values would overflow.
  if (entry.offset < 0 || entry.size < 0 || int64_t{entry.offset} + entry.size > input.size()) return false;
  // A trailing partial record is dropped: 30 bytes of LineDef give 30 / 14 = 2 records, so 28
  // bytes are read.
  std::vector<uint8_t> bytes(static_cast<size_t>(entry.size) / sizeof(Record) * sizeof(Record));
  input.seek(entry.offset);
  if (input.read(bytes.data(), bytes.size()) != bytes.size()) return false;
  if constexpr (std::endian::native == std::endian::big) lump_swap_fields(bytes, position);
  records->resize(bytes.size() / sizeof(Record));
  if (!bytes.empty()) std::memcpy(records->data(), bytes.data(), bytes.size());
  return true;
}

}  // namespace

std::vector<LevelSource> level_scan(FileImage& input, std::string_view requested) {
  std::vector<LevelSource> found;
  for (const WadLevelLumps& lumps : wad_levels(input, requested)) {
    LevelSource source;
    if (read_records(input, lumps.linedefs, kPosLinedefs, &source.lines) &&
        read_records(input, lumps.vertexes, kPosVertexes, &source.vertices)) {
      found.push_back(std::move(source));
    }
  }
  input.rewind();
  return found;
}
