// The in-memory file image with its stream semantics, and putting an image
// on disk (file_commit, file_same, file_writable).

#include "file/file_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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

TEST(FileImage, LoadReadsTheWholeFileUnderItsName) {
  TempDir dir;
  dir.write("level.wad", fixture_pattern(200000, 11));
  FileImage image;
  std::string error;
  ASSERT_TRUE(FileImage::load(dir.file("level.wad").string(), &image, &error)) << error;
  EXPECT_EQ(image.name(), dir.file("level.wad").string());
  EXPECT_EQ(image.bytes(), fixture_pattern(200000, 11));
  EXPECT_FALSE(FileImage::load(dir.file("missing.wad").string(), &image, &error));
  EXPECT_FALSE(error.empty());
}

// A pipe has no size to go by: the buffer grows until the writer is done.
TEST(FileImage, LoadReadsAPipeToItsEnd) {
  TempDir dir;
  const fs::path path = dir.file("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const Bytes sent = fixture_pattern(300000, 12);  // several times the first buffer
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    for (size_t done = 0; fd >= 0 && done < sent.size();) {
      const ssize_t n = ::write(fd, sent.data() + done, std::min<size_t>(sent.size() - done, 7000));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  FileImage image;
  std::string error;
  const bool loaded = FileImage::load(path.string(), &image, &error);
  writer.join();
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(image.bytes(), sent);
}

// ---------------------------------------------------------------- file_commit

TEST(Commit, ReplacesTheFileWithExactlyTheBytes) {
  TempDir dir;
  const fs::path target = dir.file("level.wad");
  std::string error;
  ASSERT_TRUE(file_commit(target.string(), fixture_pattern(3000, 1), &error)) << error;  // a new file
  EXPECT_EQ(dir.read("level.wad"), fixture_pattern(3000, 1));
  ASSERT_TRUE(file_commit(target.string(), fixture_pattern(100, 2), &error)) << error;  // shorter than before
  EXPECT_EQ(dir.read("level.wad"), fixture_pattern(100, 2));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"level.wad"});  // no temporary file left
}

TEST(Commit, KeepsPermissionBits) {
  TempDir dir;
  const fs::path target = dir.file("level.wad");
  dir.write("level.wad", Bytes{1, 2, 3});
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  std::string error;
  ASSERT_TRUE(file_commit(target.string(), fixture_pattern(10, 3), &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(dir.read("level.wad"), fixture_pattern(10, 3));
}

TEST(Commit, ASymbolicLinkStaysALinkAndItsTargetGetsTheBytes) {
  TempDir dir;
  dir.write("real.wad", Bytes{1, 2, 3});
  fs::create_symlink("real.wad", dir.file("link.wad"));
  std::string error;
  ASSERT_TRUE(file_commit(dir.file("link.wad").string(), fixture_pattern(50, 4), &error)) << error;
  EXPECT_TRUE(fs::is_symlink(dir.file("link.wad")));
  EXPECT_EQ(fs::read_symlink(dir.file("link.wad")), "real.wad");
  EXPECT_EQ(dir.read("real.wad"), fixture_pattern(50, 4));
}

TEST(Commit, AFileWithTwoLinksIsWrittenInPlace) {
  TempDir dir;
  const fs::path a = dir.file("a.wad");
  const fs::path b = dir.file("b.wad");
  dir.write("a.wad", fixture_pattern(200, 5));
  fs::create_hard_link(a, b);
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  std::string error;
  ASSERT_TRUE(file_commit(a.string(), fixture_pattern(60, 6), &error)) << error;
  struct stat after {};
  ASSERT_EQ(::stat(b.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(dir.read("a.wad"), fixture_pattern(60, 6));
  EXPECT_EQ(dir.read("b.wad"), fixture_pattern(60, 6));
}

TEST(Commit, FailuresAreReportedAndLeaveNothingBehind) {
  TempDir dir;
  std::string error;
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(file_commit("/dev/full", fixture_pattern(5000, 7), &error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
  }
  error.clear();
  const fs::path missing = dir.file("no-such-folder") / "level.wad";
  EXPECT_FALSE(file_commit(missing.string(), fixture_pattern(10, 8), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(dir.listing().empty());
}

// A write that fails half way (here: past the process's file size limit)
// must leave the old file exactly as it was and no temporary file behind.
TEST(Commit, AWriteThatFailsHalfWayLeavesTheTargetAsItWas) {
  TempDir dir;
  const fs::path target = dir.file("level.wad");
  dir.write("level.wad", fixture_pattern(300, 9));
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool committed = file_commit(target.string(), fixture_pattern(100000, 10), &error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(committed);
  EXPECT_NE(error.find("level.wad"), std::string::npos) << error;
  EXPECT_EQ(dir.read("level.wad"), fixture_pattern(300, 9));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"level.wad"});
}

TEST(Commit, SameFileByAnyPath) {
  TempDir dir;
  const fs::path a = dir.file("a.wad");
  dir.write("a.wad", Bytes{1});
  dir.write("other.wad", Bytes{1});
  fs::create_hard_link(a, dir.file("hard.wad"));
  fs::create_symlink("a.wad", dir.file("soft.wad"));
  EXPECT_TRUE(file_same(a.string(), (dir.path() / "." / "a.wad").string()));
  EXPECT_TRUE(file_same(a.string(), dir.file("hard.wad").string()));
  EXPECT_TRUE(file_same(a.string(), dir.file("soft.wad").string()));
  EXPECT_FALSE(file_same(a.string(), dir.file("other.wad").string()));
  EXPECT_FALSE(file_same(a.string(), dir.file("missing.wad").string()));
}

// Whether the output could be opened, asked without creating or changing it.
TEST(Commit, WritableAsksWithoutTouching) {
  TempDir dir;
  dir.write("old.wad", Bytes{4, 5, 6});
  EXPECT_TRUE(file_writable(dir.file("old.wad").string()));
  EXPECT_EQ(dir.read("old.wad"), (Bytes{4, 5, 6}));
  EXPECT_TRUE(file_writable(dir.file("new.wad").string()));
  EXPECT_FALSE(file_writable((dir.file("no-such-folder") / "new.wad").string()));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"old.wad"});
}

}  // namespace
