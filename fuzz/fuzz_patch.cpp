// The patch file reader on any text, and the writer on what it read (with
// stand-ins of the rebuilt lumps installed, as the driver does): the text
// is read and written, and the written text read and written once more.
// The last byte picks the level asked for (every level, or one E#M#).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "file/file_image.h"
#include "formats/patch.h"
#include "wad/level.h"
#include "wad/workspace.h"

namespace {

// Reads one patch file and writes it; returns the written text (empty when
// no level was read).
std::vector<uint8_t> read_and_write(const std::vector<uint8_t>& bytes, const LevelRequest& request, uint32_t knob) {
  FileImage input("fuzz.txt", bytes);
  std::vector<uint8_t> written;
  if (level_input_kind(input) != InputKind::kPatch) return written;
  LevelWorkspace winfo;
  LevelSearch search(input, InputKind::kPatch, request, winfo);
  Level level;
  size_t index = 0;
  if (search.next(input, &level, &index) == LevelNext::kFound) {
    fuzz_install_build(search, level, knob);
    FileImage output("out.txt", {});
    if (patch_write(winfo, level, output)) written = output.bytes();
  }
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  LevelRequest request;
  if (size > 0 && (data[size - 1] & 0x80) != 0) {
    const char name[5] = {'E', static_cast<char>('0' + ((data[size - 1] >> 3) & 7)), 'M',
                          static_cast<char>('0' + (data[size - 1] & 7)), '\0'};
    request.name = name;
  }
  const std::vector<uint8_t> once = read_and_write(bytes, request, static_cast<uint32_t>(size));
  if (!once.empty()) read_and_write(once, LevelRequest{}, static_cast<uint32_t>(size) + 1);
  return 0;
}
