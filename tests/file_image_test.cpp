// The in-memory file image with its stream semantics.

#include "file/file_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/fixture.h"

namespace {

TEST(FileImage, BehavesAsABinaryStream) {
  FileImage image("img", {1, 2, 3, 4, 5});
  uint8_t buf[8] = {};
  image.seek(3);
  EXPECT_EQ(image.read(buf, 8), 2u);  // a short read stops at the end
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(image.tell(), 5);
  EXPECT_EQ(image.read(buf, 1), 0u);
  image.seek(-4);  // refused: the position stays
  EXPECT_EQ(image.tell(), 5);

  image.seek(1);
  const uint8_t two[2] = {9, 9};
  image.write(two, 2);  // inside: the size stays
  EXPECT_EQ(image.bytes(), (Bytes{1, 9, 9, 4, 5}));
  EXPECT_EQ(image.tell(), 3);

  image.seek(8);
  image.write(two, 2);  // past the end: the gap reads as zeros
  EXPECT_EQ(image.bytes(), (Bytes{1, 9, 9, 4, 5, 0, 0, 0, 9, 9}));
  image.seek(20);
  image.write(two, 0);  // writing nothing does not extend the file
  EXPECT_EQ(image.size(), 10);

  image.rewind();
  EXPECT_EQ(image.tell(), 0);
  image.truncate();
  EXPECT_EQ(image.size(), 0);
}

// A copy inside one image or between two reads exactly what a read into a
// buffer would (zeros past the end), then writes it.
TEST(FileImage, CopyIsAReadThenAWrite) {
  struct Case {
    int64_t from;
    size_t n;
    int64_t to;
    Bytes same_image;  // copied within {1, 2, 3, 4, 5}
  };
  const std::vector<Case> cases = {
      {0, 3, 2, {1, 2, 1, 2, 3}},                 // overlapping, forward
      {2, 3, 0, {3, 4, 5, 4, 5}},                 // overlapping, backward
      {3, 4, 6, {1, 2, 3, 4, 5, 0, 4, 5, 0, 0}},  // past the end: zeros, and the gap too
      {9, 2, 1, {1, 0, 0, 4, 5}},                 // nothing to read
      {1, 0, 9, {1, 2, 3, 4, 5}},                 // nothing at all
  };
  for (const Case& c : cases) {
    FileImage image("img", {1, 2, 3, 4, 5});
    image.seek(c.to);
    image.copy_from(image, c.from, c.n);
    EXPECT_EQ(image.bytes(), c.same_image) << c.from << " " << c.n << " " << c.to;

    // The same copy between two images matches a read and a write.
    const FileImage source("src", {1, 2, 3, 4, 5});
    FileImage copied("out", {7, 7});
    FileImage written("out", {7, 7});
    copied.seek(c.to);
    copied.copy_from(source, c.from, c.n);
    FileImage reader = source;
    Bytes buffer(c.n, 0);
    reader.seek(c.from);
    reader.read(buffer.data(), buffer.size());
    written.seek(c.to);
    written.write(buffer.data(), buffer.size());
    EXPECT_EQ(copied.bytes(), written.bytes()) << c.from << " " << c.n << " " << c.to;
  }
}

}  // namespace
