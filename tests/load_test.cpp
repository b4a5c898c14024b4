// Reading an input into a file image: whole files and pipes, the bound on
// the bytes read, what a path names, and every operation of a load failing
// in turn, coming up short or being interrupted.

#include "file/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/io_faults.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

Bytes first_bytes(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size())); }

TEST(Load, ReadsTheWholeFileUnderItsName) {
  TempDir dir;
  dir.write("level.wad", fixture_pattern(200000, 11));
  FileImage image;
  std::string error;
  ASSERT_TRUE(file_load(dir.file("level.wad").string(), &image, &error)) << error;
  EXPECT_EQ(image.name(), dir.file("level.wad").string());
  EXPECT_EQ(image.bytes(), fixture_pattern(200000, 11));
  EXPECT_FALSE(file_load(dir.file("missing.wad").string(), &image, &error));
  EXPECT_FALSE(error.empty());
}

// A pipe has no size to go by: the buffer grows until the writer is done.
TEST(Load, ReadsAPipeToItsEnd) {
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
  const bool loaded = file_load(path.string(), &image, &error);
  writer.join();
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(image.bytes(), sent);
}

// A bound on the bytes read: no more than it, and no less when the file
// holds more, whether the file's size sizes the buffer or not.
TEST(Load, ReadsNoMoreThanTheBound) {
  TempDir dir;
  const Bytes bytes = fixture_pattern(1000, 13);
  dir.write("level.wad", bytes);
  struct Case {
    std::string path;
    int64_t most;
    int64_t size;  // what the image holds
  };
  const std::string file = dir.file("level.wad").string();
  const Case cases[] = {
      {file, kLoadWhole, 1000}, {file, 0, 0},          {file, 1, 1},
      {file, 999, 999},         {file, 1000, 1000},    {file, 1001, 1000},
      {"/dev/zero", 0, 0},      {"/dev/zero", 1, 1},   {"/dev/zero", 65536, 65536},
      {"/dev/zero", 65537, 65537}, {"/dev/zero", 300001, 300001},  // the buffer grows twice, then stops at the bound
      {"/dev/null", 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " at most " + std::to_string(c.most));
    FileImage image;
    std::string error;
    ASSERT_TRUE(file_load(c.path, &image, &error, c.most)) << error;
    EXPECT_EQ(image.size(), c.size);
    const Bytes want = c.path == file ? first_bytes(bytes, static_cast<size_t>(c.size)) : Bytes(static_cast<size_t>(c.size), 0);
    EXPECT_EQ(image.bytes(), want);
  }
}

// What a path names, links followed; a path that cannot be examined says why.
TEST(Load, ExamineTellsWhatAPathNames) {
  TempDir dir;
  dir.write("level.wad", fixture_pattern(1000, 14));
  fs::create_symlink("level.wad", dir.file("link.wad"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool examined;
    IoType type;
    int64_t size;  // for a regular file
    int error;     // when not examined
  };
  const Case cases[] = {
      {dir.file("level.wad").string(), true, IoType::kRegular, 1000, 0},
      {dir.file("link.wad").string(), true, IoType::kRegular, 1000, 0},
      {dir.path().string(), true, IoType::kFolder, 0, 0},
      {dir.file("pipe").string(), true, IoType::kOther, 0, 0},
      {"/dev/null", true, IoType::kOther, 0, 0},
      {dir.file("missing.wad").string(), false, IoType::kOther, 0, ENOENT},
      {(dir.file("level.wad") / "inside").string(), false, IoType::kOther, 0, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    IoStat st;
    errno = 0;
    const bool examined = file_examine(c.path, &st);
    const int error = errno;
    ASSERT_EQ(examined, c.examined);
    if (!c.examined) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(st.type, c.type);
    if (c.type == IoType::kRegular) {
      EXPECT_EQ(st.size, c.size);
    }
  }
  IoFaults failing(1, IoFaults::Action::kFail, EACCES);
  IoStat st;
  const bool examined = file_examine(dir.file("level.wad").string(), &st, failing);
  const int error = errno;
  EXPECT_FALSE(examined);
  EXPECT_EQ(error, EACCES);
  ASSERT_EQ(failing.count(), 1);
  EXPECT_EQ(failing.calls()[0].name, "path_stat");
}

// Each operation of a load fails in turn: a failing open or read gives the
// system's reason and leaves the image as it was; a failing stat only sizes
// the first buffer, and a failing close of a file only read loses nothing.
// Each is also cut short, or interrupted, in turn: the load resumes and reads
// the same bytes.
TEST(Load, EveryCallFailsInTurn) {
  const fs::path sample = fs::path(TOLVABSP_SOURCE_DIR) / "examples" / "sample.wad";
  FileImage whole;
  std::string error;
  ASSERT_TRUE(file_load(sample.string(), &whole, &error)) << error;
  const Bytes sample_bytes = whole.bytes();
  ASSERT_GT(sample_bytes.size(), 1000u);
  struct Case {
    std::string path;
    int64_t most;
    Bytes expected;
  };
  const Case cases[] = {
      {sample.string(), kLoadWhole, sample_bytes},
      {sample.string(), 1000, first_bytes(sample_bytes, 1000)},
      {"/dev/zero", 300001, Bytes(300001, 0)},  // no size to go by: the buffer grows
  };
  const FileImage before("before", {7, 7, 7});
  int64_t injected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " at most " + std::to_string(c.most));
    IoFaults dry;
    FileImage image;
    ASSERT_TRUE(file_load(c.path, &image, &error, c.most, dry)) << error;
    EXPECT_EQ(image.bytes(), c.expected);
    std::set<std::string> reached;
    for (const IoFaults::Call& call : dry.calls()) reached.insert(call.name);
    EXPECT_EQ(reached, (std::set<std::string>{"open", "file_stat", "read", "close"}));
    for (int64_t n = 1; n <= dry.count(); ++n) {
      const std::string& name = dry.calls()[static_cast<size_t>(n - 1)].name;
      SCOPED_TRACE(name + " (operation " + std::to_string(n) + ")");
      IoFaults failing(n, IoFaults::Action::kFail, EIO);
      image = before;
      error.clear();
      const bool loaded = file_load(c.path, &image, &error, c.most, failing);
      ASSERT_TRUE(failing.faulted());
      ++injected;
      if (name == "close" || name == "file_stat") {
        EXPECT_TRUE(loaded) << error;
        EXPECT_EQ(image.bytes(), c.expected);
      } else {
        EXPECT_FALSE(loaded);
        EXPECT_EQ(error, std::strerror(EIO));
        EXPECT_EQ(image.bytes(), before.bytes());
      }
      for (const IoFaults::Action action : {IoFaults::Action::kShort, IoFaults::Action::kFail}) {
        IoFaults resumed(n, action, EINTR);
        if (action == IoFaults::Action::kFail && name != "read") continue;  // only a read is resumed after EINTR
        ASSERT_TRUE(file_load(c.path, &image, &error, c.most, resumed)) << error;
        EXPECT_EQ(image.bytes(), c.expected);
      }
    }
  }
  std::printf("[ faults   ] %lld faults injected into loads\n", static_cast<long long>(injected));
}

}  // namespace
