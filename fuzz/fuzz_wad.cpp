// The WAD reader and writer on any bytes: every level the reader finds is
// given stand-ins of the rebuilt lumps and written, in place and to a
// separate output, pass after pass, as the driver's level loop does. The
// last byte picks the level asked for (none, or one E#M#).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "levelio/file_image.h"
#include "levelio/wad.h"
#include "levelio/workspace.h"

namespace {

constexpr int32_t kLoadMask = 0x14;  // LINEDEFS and VERTEXES, as the driver asks
constexpr int kMaxPasses = 64;

void run_level_loop(const std::vector<uint8_t>& bytes, bool in_place, int32_t episode, int32_t mission) {
  FileImage input("fuzz.wad", bytes);
  FileImage output("out.wad", {});
  bool output_started = false;
  WInfo.level = -11;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    FileImage& source = !in_place && output_started ? output : input;
    ReadReport report;
    if (!wad_read(source, episode, mission, kLoadMask, &report)) break;
    fuzz_install_build(static_cast<uint32_t>(bytes.size() + static_cast<size_t>(pass) * 131));
    int written = 0;
    if (in_place) {
      written = wad_write(input, input, 1);
    } else if (!output_started) {
      written = wad_write(input, output, 0);
      output_started = true;
    } else {
      written = wad_write(output, output, 1);
    }
    if (!written) break;
  }
  WInfo.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz_lumps_far_past_end(data, size)) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  int32_t episode = 0;
  int32_t mission = 0;
  if (size > 0 && (data[size - 1] & 0x80) != 0) {
    episode = (data[size - 1] >> 3) & 7;
    mission = data[size - 1] & 7;
  }
  run_level_loop(bytes, true, episode, mission);
  run_level_loop(bytes, false, episode, mission);
  return 0;
}
