// An image of a file that refers to it: only the bytes a pass asks for are
// read, writes to the image never reach the file, the commit is handed the
// file's ranges unread, and a file cut under the run is one clear line.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "file/load.h"
#include "support/fixture.h"
#include "support/io_faults.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The image of a file and the image of the same bytes in memory take the
// same edits and read the same, while the file stays as it was and is read
// only where the reads ask.
TEST(FileSource, AnImageOfAFileReadsOnlyWhatIsAsked) {
  TempDir dir;
  const Bytes bytes = fixture_pattern(200000, 3);
  dir.write("in.wad", bytes);
  const std::string path = dir.file("in.wad").string();
  IoFaults io;
  FileImage image;
  IoStat facts {};
  std::string error;
  ASSERT_TRUE(file_open_image(path, &image, &facts, &error, io)) << error;
  EXPECT_EQ(image.size(), 200000);
  EXPECT_EQ(facts.size, 200000);
  const auto reads = [&] {
    int64_t n = 0;
    for (const IoFaults::Call& call : io.calls()) n += call.name == "read" || call.name == "read_at";
    return n;
  };
  EXPECT_EQ(reads(), 0) << "opening reads nothing";

  uint8_t got[10] = {};
  ASSERT_EQ(image.read_at(150000, got, sizeof got), sizeof got);
  EXPECT_EQ(Bytes(got, got + 10), Bytes(bytes.begin() + 150000, bytes.begin() + 150010));
  EXPECT_EQ(reads(), 1);

  FileImage model("model", bytes);
  const Bytes patch = fixture_pattern(5000, 9);
  for (FileImage* edited : {&image, &model}) {
    edited->seek(1000);
    edited->write(patch.data(), patch.size());
    edited->seek(90000);
    edited->copy_from(*edited, 100, 30000);
    edited->seek(edited->size() + 100);
    edited->write(patch.data(), 10);
  }
  EXPECT_EQ(image.bytes(), model.bytes());
  EXPECT_EQ(dir.read("in.wad"), bytes);

  // The commit's walk: memory as bytes, the file as ranges of it, unread.
  const int64_t before = reads();
  int64_t total = 0;
  int64_t from_file = 0;
  ASSERT_TRUE(image.for_each_extent([&](const FileImage::Piece& piece) {
    if (piece.source != nullptr) {
      EXPECT_EQ(piece.source->name(), path);
      EXPECT_LE(piece.at + static_cast<int64_t>(piece.length), 200000);
      from_file += static_cast<int64_t>(piece.length);
    } else {
      EXPECT_NE(piece.data, nullptr);
    }
    total += static_cast<int64_t>(piece.length);
    return true;
  }));
  EXPECT_EQ(total, image.size());
  EXPECT_GT(from_file, 150000);
  EXPECT_EQ(reads(), before);
  ASSERT_EQ(image.sources().size(), 1u);
  EXPECT_EQ(image.sources()[0]->name(), path);
  EXPECT_TRUE(model.sources().empty());
}

// A file cut while the run reads it: the bytes still there read as before,
// a read past the cut fails with a line that names the file and says why
// (never a signal, since the file is not mapped), whichever way the bytes
// are asked for.
TEST(FileSource, AFileCutUnderTheRunIsAClearLine) {
  TempDir dir;
  const Bytes bytes = fixture_pattern(200000, 4);
  dir.write("in.wad", bytes);
  const std::string path = dir.file("in.wad").string();
  FileImage image;
  IoStat facts {};
  std::string error;
  ASSERT_TRUE(file_open_image(path, &image, &facts, &error)) << error;
  fs::resize_file(dir.file("in.wad"), 1000);
  uint8_t got[16] = {};
  ASSERT_EQ(image.read_at(900, got, sizeof got), sizeof got);
  EXPECT_EQ(Bytes(got, got + 16), Bytes(bytes.begin() + 900, bytes.begin() + 916));
  const std::string line = path + ": byte 1000 is no longer there (the file held 200000 bytes when the run "
                                  "began): another program cut it while the run read it";
  const std::vector<std::pair<const char*, std::function<void()>>> asks = {
      {"read_at", [&] { image.read_at(990, got, sizeof got); }},
      {"bytes", [&] { image.bytes(); }},
      {"for_each_piece", [&] { image.for_each_piece([](const uint8_t*, size_t) { return true; }); }},
  };
  for (const auto& [what, ask] : asks) {
    SCOPED_TRACE(what);
    try {
      ask();
      ADD_FAILURE() << "no error";
    } catch (const FileReadError& e) {
      EXPECT_EQ(std::string(e.what()), line);
    }
  }
}

// Opening refuses what is no regular file, without a reason (the caller
// reads it as a stream), and says why a missing file cannot be opened.
TEST(FileSource, OnlyARegularFileIsOpenedAsAnImage) {
  TempDir dir;
  FileImage image;
  IoStat facts {};
  std::string error;
  EXPECT_FALSE(file_open_image(dir.path().string(), &image, &facts, &error));
  error.clear();
  EXPECT_FALSE(file_open_image("/dev/null", &image, &facts, &error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(file_open_image(dir.file("missing").string(), &image, &facts, &error));
  EXPECT_EQ(error, std::strerror(ENOENT));
}

}  // namespace
