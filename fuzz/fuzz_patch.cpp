// The patch file reader on any text, and the writer on what it read (with
// stand-ins of the rebuilt lumps installed, as the driver does): the text
// is read, written out, and the written text read and written once more.
// The last byte picks the level asked for (none, or one E#M#).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "levelio/file_image.h"
#include "levelio/patch.h"
#include "levelio/workspace.h"

namespace {

constexpr int32_t kLoadMask = 0x14;  // LINEDEFS and VERTEXES, as the driver asks

// Reads one patch file and writes it; returns the written text (empty when
// no level was read).
std::vector<uint8_t> read_and_write(const std::vector<uint8_t>& bytes, int32_t episode, int32_t mission,
                                    uint32_t knob) {
  FileImage input("fuzz.txt", bytes);
  FileImage output("out.txt", {});
  WInfo.level = -11;
  std::vector<uint8_t> written;
  if (patch_read(input, episode, mission, kLoadMask)) {
    fuzz_install_build(knob);
    if (patch_write(input, output, 0)) written = output.bytes();
  }
  WInfo.release();
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  int32_t episode = 0;
  int32_t mission = 0;
  if (size > 0 && (data[size - 1] & 0x80) != 0) {
    episode = (data[size - 1] >> 3) & 7;
    mission = data[size - 1] & 7;
  }
  const std::vector<uint8_t> once = read_and_write(bytes, episode, mission, static_cast<uint32_t>(size));
  if (!once.empty()) read_and_write(once, 0, 0, static_cast<uint32_t>(size) + 1);
  return 0;
}
