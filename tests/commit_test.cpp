// Putting a file on disk without ever losing it: every system call of a
// commit made to fail in turn, short and interrupted transfers, signals in
// the middle of a commit, and the load through the same seam.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "levelgen.h"
#include "file/file_image.h"
#include "base/io_seam.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Names listing(const fs::path& dir) {
  Names names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Runs the program in `dir` with its output thrown away; returns its status.
int run_tolvabsp(const fs::path& dir, const Names& args) {
  Names text = {"tolvabsp"};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, TOLVABSP_BIN, &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The old and new bytes of a real rewrite: the sample WAD and a patch file,
// before and after the program built them.
struct Versions {
  Bytes old_wad, new_wad, old_patch, new_patch;
};

const Versions& versions() {
  static const Versions v = [] {
    Versions made;
    const fs::path dir = make_temp_dir("commit-versions");
    made.old_wad = read_file(fs::path(TOLVABSP_SOURCE_DIR) / "examples" / "sample.wad");
    write_file(dir / "sample.wad", made.old_wad);
    if (run_tolvabsp(dir, {"sample.wad"}) == 0) made.new_wad = read_file(dir / "sample.wad");
    const std::string text = levelgen_patch(levelgen_make(13, 60));
    made.old_patch.assign(text.begin(), text.end());
    write_file(dir / "level.txt", made.old_patch);
    if (run_tolvabsp(dir, {"level.txt"}) == 0) made.new_patch = read_file(dir / "level.txt");
    fs::remove_all(dir);
    return made;
  }();
  return v;
}

// ------------------------------------------------------------ the cases

// One way of committing: what is on disk before, and what the commit puts there.
struct Case {
  const char* name;
  enum Kind { kInPlace, kSeparateNew, kSeparateOver, kLinked, kPatch } kind;
  bool shorter;  // the new file is shorter than the old one (a cut to size is needed)
  bool pieces;   // the new file is an image of many extents, written out in several pieces
};

const Case kCases[] = {
    {"in place", Case::kInPlace, false, false},
    {"in place, the new file shorter", Case::kInPlace, true, false},
    {"in place, an image of many pieces", Case::kInPlace, false, true},
    {"separate output, a new file", Case::kSeparateNew, false, false},
    {"separate output over another file", Case::kSeparateOver, false, false},
    {"hard-linked target", Case::kLinked, false, false},
    {"hard-linked target, the new file shorter", Case::kLinked, true, false},
    {"hard-linked target, an image of many pieces", Case::kLinked, false, true},
    {"patch file in place", Case::kPatch, false, false},
};

constexpr const char* kTarget = "level.wad";
constexpr const char* kOtherLink = "other-name.wad";  // the second link of a linked target
constexpr const char* kInput = "input.wad";           // the input beside a separate output
constexpr uid_t kNobody = 65534;

class Scene {
 public:
  Scene(const Case& c, const fs::path& dir) : case_(c), dir_(dir) {
    const Versions& v = versions();
    const bool patch = c.kind == Case::kPatch;
    old_ = patch ? v.old_patch : v.old_wad;
    new_ = patch ? v.new_patch : v.new_wad;
    if (c.shorter) std::swap(old_, new_);
    image_ = c.pieces ? pieced(new_) : FileImage(target(), new_);
    new_ = image_.bytes();
  }

  // Lays out the folder as it is before the commit.
  void lay_out() const {
    for (const std::string& name : listing(dir_)) fs::remove(dir_ / name);
    switch (case_.kind) {
      case Case::kSeparateNew:
        write_file(dir_ / kInput, old_);
        break;
      case Case::kSeparateOver:
        write_file(dir_ / kInput, new_);
        write_file(dir_ / kTarget, old_);
        break;
      case Case::kLinked:
        write_file(dir_ / kTarget, old_);
        fs::create_hard_link(dir_ / kTarget, dir_ / kOtherLink);
        break;
      default:
        write_file(dir_ / kTarget, old_);
    }
  }
  Names names_before() const {
    switch (case_.kind) {
      case Case::kSeparateNew:
        return {kInput};
      case Case::kSeparateOver:
        return {kInput, kTarget};
      case Case::kLinked:
        return {kTarget, kOtherLink};
      default:
        return {kTarget};
    }
  }
  Names names_after() const {
    Names names = names_before();
    if (case_.kind == Case::kSeparateNew) names = {kInput, kTarget};
    return names;
  }
  std::string target() const { return (dir_ / kTarget).string(); }
  std::string kept() const { return target() + kCommitKeptSuffix; }
  bool linked() const { return case_.kind == Case::kLinked; }

  // The folder exactly as before: nothing changed, nothing added.
  void expect_untouched() const {
    EXPECT_EQ(listing(dir_), names_before());
    if (case_.kind != Case::kSeparateNew) {
      EXPECT_EQ(read_file(target()), old_);
    }
    if (linked()) {
      struct stat a {}, b {};
      ASSERT_EQ(::stat(target().c_str(), &a), 0);
      ASSERT_EQ(::stat((dir_ / kOtherLink).c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
    expect_input_kept();
  }
  // The commit is done: the target is the new file, nothing else is there.
  void expect_new() const {
    EXPECT_EQ(listing(dir_), names_after());
    EXPECT_EQ(read_file(target()), new_);
    if (linked()) {
      EXPECT_EQ(read_file(dir_ / kOtherLink), new_);  // one inode, both names
    }
    expect_input_kept();
  }
  // Past the point of no return, for a failure reported in `report`.
  void expect_reported_after(const CommitReport& report) const {
    EXPECT_NE(report.error.find(target()), std::string::npos) << report.error;
    if (report.kept.empty()) {
      expect_new();
      return;
    }
    // A linked target part way: the complete new file waits beside it, and the message says where.
    ASSERT_TRUE(linked());
    EXPECT_EQ(report.kept, kept());
    EXPECT_NE(report.error.find(kept()), std::string::npos) << report.error;
    EXPECT_EQ(read_file(kept()), new_);
    Names names = names_before();
    names.push_back(fs::path(kept()).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listing(dir_), names);
  }

  const Bytes& old_bytes() const { return old_; }
  const Bytes& new_bytes() const { return new_; }
  const FileImage& new_image() const { return image_; }  // what the commit puts on disk: new_bytes()

 private:
  void expect_input_kept() const {
    if (case_.kind == Case::kSeparateNew) {
      EXPECT_EQ(read_file(dir_ / kInput), old_);
    }
    if (case_.kind == Case::kSeparateOver) {
      EXPECT_EQ(read_file(dir_ / kInput), new_);
    }
  }

  // The new WAD grown the way a run grows it: pieces of its chunks moved
  // over it, and a gap zero-filled, long enough that the commit writes some
  // pieces as they are and gathers the others.
  static FileImage pieced(const Bytes& start) {
    FileImage image("pieces", start);
    Bytes run(40000);
    for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 7 + 3);
    image.seek(image.size() + 300000);
    image.write(run.data(), run.size());
    image.seek(100);
    image.copy_from(image, image.size() - 20000, 20000);
    return image;
  }

  const Case& case_;
  fs::path dir_;
  Bytes old_, new_;
  FileImage image_;
};

// The number of the last call that may fail with the target left alone: the
// rename over it, or, for a linked target, the first write into it (a write
// that fails has written nothing).
int64_t last_untouched_call(const IoFaults& dry, bool linked) {
  const std::vector<IoFaults::Call>& calls = dry.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    const IoFaults::Call& c = calls[i];
    const bool into_target = c.file == kTarget;
    if (!linked && c.name == "renameat" && into_target) return static_cast<int64_t>(i + 1);
    if (linked && (c.name == "write" || c.name == "pwrite") && into_target) return static_cast<int64_t>(i + 1);
  }
  return 0;
}

std::string trace(const IoFaults& io) {
  std::string text;
  for (const IoFaults::Call& c : io.calls()) {
    text += c.name + "(" + c.file + ")" + (c.faulted ? "!" : "") + " ";
  }
  return text;
}

class CommitFaults : public testing::TestWithParam<bool> {  // true: the file system has no unnamed files
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("commit");
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(versions().new_wad.empty());
    ASSERT_FALSE(versions().new_patch.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// Every call of every commit fails in turn. Up to the point of no return the
// target is exactly as before and nothing is beside it; after it, the
// failure is still reported, and the new file is the target (or, for a
// linked target, waits complete beside it under the name the message gives).
TEST_P(CommitFaults, EveryCallFailsInTurn) {
  const bool no_tmpfile = GetParam();
  int64_t injected = 0;
  std::string counts;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scene scene(c, dir_);
    scene.lay_out();
    IoFaults dry;
    dry.set_no_tmpfile(no_tmpfile);
    CommitReport report;
    ASSERT_TRUE(file_commit(scene.target(), scene.new_image(), &report, dry)) << report.error;
    EXPECT_TRUE(report.warnings.empty());
    scene.expect_new();
    const int64_t point = last_untouched_call(dry, scene.linked());
    ASSERT_GT(point, 0) << trace(dry);
    if (c.pieces) {  // a failure can come between two pieces of one file
      const auto writes = std::count_if(dry.calls().begin(), dry.calls().end(), [](const IoFaults::Call& call) {
        return call.name == "write" || call.name == "pwrite";
      });
      EXPECT_GE(writes, scene.linked() ? 6 : 3) << trace(dry);
    }
    counts += std::string(counts.empty() ? "" : "; ") + c.name + ": " + std::to_string(dry.count());

    for (int64_t n = 1; n <= dry.count(); ++n) {
      scene.lay_out();
      IoFaults io(n, IoFaults::Action::kFail, EIO);
      io.set_no_tmpfile(no_tmpfile);
      const bool committed = file_commit(scene.target(), scene.new_image(), &report, io);
      SCOPED_TRACE(trace(io));
      ASSERT_TRUE(io.faulted());
      ++injected;
      if (dry.calls()[static_cast<size_t>(n - 1)].name == "fchown") {
        // An owner that cannot be kept changes nothing else.
        EXPECT_TRUE(committed) << report.error;
        ASSERT_EQ(report.warnings.size(), 1u);
        EXPECT_NE(report.warnings[0].find("cannot keep"), std::string::npos) << report.warnings[0];
        scene.expect_new();
        continue;
      }
      EXPECT_FALSE(committed);
      EXPECT_NE(report.error.find(scene.target()), std::string::npos) << report.error;
      if (n <= point) {
        EXPECT_TRUE(report.kept.empty());
        scene.expect_untouched();
      } else {
        scene.expect_reported_after(report);
      }
    }
  }
  std::printf("[ faults   ] %s: %lld faults injected (%s)\n", no_tmpfile ? "named temporary files" : "unnamed files",
              static_cast<long long>(injected), counts.c_str());
}

// Short and interrupted transfers are resumed: the commit still succeeds.
TEST_P(CommitFaults, ShortAndInterruptedWritesAreResumed) {
  int64_t resumed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scene scene(c, dir_);
    scene.lay_out();
    IoFaults dry;
    dry.set_no_tmpfile(GetParam());
    CommitReport report;
    ASSERT_TRUE(file_commit(scene.target(), scene.new_image(), &report, dry)) << report.error;
    for (int64_t n = 1; n <= dry.count(); ++n) {
      const std::string& name = dry.calls()[static_cast<size_t>(n - 1)].name;
      if (name != "write" && name != "pwrite") continue;
      for (const IoFaults::Action action : {IoFaults::Action::kShort, IoFaults::Action::kFail}) {
        scene.lay_out();
        IoFaults io(n, action, EINTR);
        io.set_no_tmpfile(GetParam());
        EXPECT_TRUE(file_commit(scene.target(), scene.new_image(), &report, io)) << report.error << trace(io);
        EXPECT_TRUE(io.faulted());
        scene.expect_new();
        ++resumed;
      }
    }
  }
  std::printf("[ resumed  ] %lld short or interrupted writes\n", static_cast<long long>(resumed));
}

// SIGTERM (or SIGINT) arriving before any call of a commit: the program ends
// with that signal, and the folder holds the old or the new file with
// nothing beside it; a linked target interrupted while it was rewritten has
// its complete new file beside it, and standard error says where.
TEST_P(CommitFaults, ASignalRemovesTheTemporaryFileAndEndsTheProgram) {
  int64_t signals = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scene scene(c, dir_);
    scene.lay_out();
    IoFaults dry;
    dry.set_no_tmpfile(GetParam());
    CommitReport report;
    ASSERT_TRUE(file_commit(scene.target(), scene.new_image(), &report, dry)) << report.error;
    // The rename runs with the signals held back: one that arrives there is
    // taken just after it, when the target is already the new file.
    const int64_t point = last_untouched_call(dry, scene.linked()) - (scene.linked() ? 0 : 1);
    const fs::path err_path = dir_.string() + ".stderr";
    for (int64_t n = 1; n <= dry.count(); ++n) {
      const int signal_number = n % 2 ? SIGTERM : SIGINT;
      scene.lay_out();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        IoFaults io(n, IoFaults::Action::kSignal, signal_number);
        io.set_no_tmpfile(GetParam());
        CommitReport child_report;
        file_commit(scene.target(), scene.new_image(), &child_report, io);
        ::_exit(io.faulted() ? 0 : 3);  // reached only if the signal did not end the program
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ++signals;
      SCOPED_TRACE("signal before call " + std::to_string(n) + " of " + trace(dry));
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signal_number);
      const Bytes err = read_file(err_path);
      const std::string err_text(err.begin(), err.end());
      if (n <= point) {
        scene.expect_untouched();
        EXPECT_EQ(err_text, "");
      } else if (scene.linked() && fs::exists(scene.kept())) {
        EXPECT_EQ(read_file(scene.kept()), scene.new_bytes());
        EXPECT_NE(err_text.find("the complete new file is kept as " + scene.kept()), std::string::npos) << err_text;
      } else {
        scene.expect_new();
      }
    }
    fs::remove(err_path);
  }
  std::printf("[ signals  ] %lld commits ended by a signal\n", static_cast<long long>(signals));
}

INSTANTIATE_TEST_SUITE_P(Commit, CommitFaults, testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("NamedTemporaryFile") : std::string("UnnamedFile");
});

// ------------------------------------------------------------ single behaviours

class CommitFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("commit");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A complete result left by an interrupted run is never overwritten: the
// commit refuses, naming it, and changes nothing.
TEST_F(CommitFile, AnEarlierKeptCopyIsNeverOverwritten) {
  const fs::path target = dir_ / "a.wad";
  const fs::path kept = dir_ / "a.wad.tolvabsp-new";
  write_file(target, {1, 2, 3});
  fs::create_hard_link(target, dir_ / "b.wad");
  write_file(kept, {9, 9});
  for (const bool no_tmpfile : {false, true}) {
    IoFaults io;
    io.set_no_tmpfile(no_tmpfile);
    CommitReport report;
    EXPECT_FALSE(file_commit(target.string(), {4, 5, 6, 7}, &report, io));
    EXPECT_NE(report.error.find(kept.string() + " already exists"), std::string::npos) << report.error;
    EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
    EXPECT_EQ(read_file(kept), (Bytes{9, 9}));
    EXPECT_EQ(listing(dir_), (Names{"a.wad", "a.wad.tolvabsp-new", "b.wad"}));
  }
}

// Commits `bytes` to `target` in a child process that runs as another user
// (nobody, when the tests run as root; else the tests' own user), the way
// the program does: warnings and the error on standard error. Returns the
// child's exit status (0: committed) and its standard error.
std::pair<int, std::string> commit_as_other_user(const fs::path& target, const Bytes& bytes) {
  const fs::path err_path = target.string() + ".stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, 2);
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    std::string error;
    const bool committed = file_commit(target.string(), bytes, &error);
    if (!committed) std::fprintf(stderr, "%s\n", error.c_str());
    std::fflush(stderr);
    ::_exit(committed ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const Bytes err = read_file(err_path);
  fs::remove(err_path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(err.begin(), err.end())};
}

// A folder that takes no new file: the target, though writable itself, is
// left alone and the message says why.
TEST_F(CommitFile, NoFallbackToOverwritingWhenTheFolderTakesNoNewFile) {
  const fs::path folder = dir_ / "read-only";
  fs::create_directory(folder);
  const fs::path target = folder / "a.wad";
  write_file(target, {1, 2, 3});
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);  // room for the child's standard error
  const auto [status, err] = commit_as_other_user(target, {4, 5});
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, target.string() + ": cannot make the new file beside it in " + folder.string() + ": " +
                     std::strerror(EACCES) + "; " + target.string() + " is left as it was\n");
  EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
  EXPECT_EQ(listing(folder), Names{"a.wad"});
}

// Rewritten by a user who is not its owner: the file is rewritten, and a
// warning says that owner and group could not be kept.
TEST_F(CommitFile, ARunByAnotherUserWarnsThatTheOwnerIsNotKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another owner needs root";
  const fs::path target = dir_ / "a.wad";
  write_file(target, {1, 2, 3});
  ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const auto [status, err] = commit_as_other_user(target, {4, 5});
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, target.string() + ": cannot keep its owner and group (uid 12345, gid 23456): " +
                     std::strerror(EPERM) + "; the rewritten file belongs to uid " + std::to_string(kNobody) +
                     ", gid " + std::to_string(kNobody) + "\n");
  EXPECT_EQ(read_file(target), (Bytes{4, 5}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(listing(dir_), Names{"a.wad"});
}

// The same with the failure injected where the unnamed file is made, for
// each reason a full or read-only file system gives.
TEST_F(CommitFile, NoFallbackWhateverTheReason) {
  const fs::path target = dir_ / "a.wad";
  for (const int error : {ENOSPC, EDQUOT, EROFS, EACCES, EMFILE}) {
    write_file(target, {1, 2, 3});
    IoFaults dry;
    CommitReport report;
    ASSERT_TRUE(file_commit(target.string(), {7}, &report, dry));
    int64_t create = 0;
    for (size_t i = 0; i < dry.calls().size() && create == 0; ++i) {
      if (dry.calls()[i].name == "openat") create = static_cast<int64_t>(i + 1);
    }
    ASSERT_GT(create, 0);
    write_file(target, {1, 2, 3});
    IoFaults io(create, IoFaults::Action::kFail, error);
    EXPECT_FALSE(file_commit(target.string(), {4, 5}, &report, io));
    EXPECT_NE(report.error.find(std::string("cannot make the new file beside it in ") + dir_.string() + ": " +
                                std::strerror(error) + "; " + target.string() + " is left as it was"),
              std::string::npos)
        << report.error;
    EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
    EXPECT_EQ(listing(dir_), Names{"a.wad"});
  }
}

// The rewritten file keeps its owner and group; a new file gets 0666 less
// the umask.
TEST_F(CommitFile, OwnerGroupAndPermissionBits) {
  const fs::path target = dir_ / "a.wad";
  write_file(target, {1, 2, 3});
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
  }
  CommitReport report;
  ASSERT_TRUE(file_commit(target.string(), {4, 5}, &report)) << report.error;
  EXPECT_TRUE(report.warnings.empty());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }

  const mode_t saved = ::umask(027);
  const fs::path fresh = dir_ / "new.wad";
  const bool made = file_commit(fresh.string(), {6}, &report);
  ::umask(saved);
  ASSERT_TRUE(made) << report.error;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An owner that cannot be kept: one warning, naming the file and both ids;
// the commit goes on.
TEST_F(CommitFile, AnOwnerThatCannotBeKeptIsAWarning) {
  const fs::path target = dir_ / "a.wad";
  write_file(target, {1, 2, 3});
  IoFaults dry;
  CommitReport report;
  ASSERT_TRUE(file_commit(target.string(), {4}, &report, dry));
  int64_t chown_call = 0;
  for (size_t i = 0; i < dry.calls().size(); ++i) {
    if (dry.calls()[i].name == "fchown") chown_call = static_cast<int64_t>(i + 1);
  }
  ASSERT_GT(chown_call, 0);
  IoFaults io(chown_call, IoFaults::Action::kFail, EPERM);
  ASSERT_TRUE(file_commit(target.string(), {5, 6}, &report, io)) << report.error;
  ASSERT_EQ(report.warnings.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const std::string& w = report.warnings[0];
  EXPECT_EQ(w.rfind(target.string() + ": cannot keep its ", 0), 0u) << w;
  EXPECT_NE(w.find("uid " + std::to_string(st.st_uid)), std::string::npos) << w;
  EXPECT_NE(w.find(std::strerror(EPERM)), std::string::npos) << w;
  EXPECT_EQ(read_file(target), (Bytes{5, 6}));
}

// A device is written directly; a folder is refused.
TEST_F(CommitFile, DevicesAreWrittenAndFoldersRefused) {
  CommitReport report;
  EXPECT_TRUE(file_commit("/dev/null", {1, 2, 3}, &report)) << report.error;
  EXPECT_FALSE(file_commit(dir_.string(), {1}, &report));
  EXPECT_EQ(report.error, dir_.string() + " is a folder; nothing is written");
  EXPECT_TRUE(listing(dir_).empty());
}

// The load goes through the seam too: each of its calls failing gives a
// reason (a failing close of a file only read loses nothing), and a short
// read is resumed.
TEST_F(CommitFile, EveryCallOfALoadFailsInTurn) {
  const fs::path path = fs::path(TOLVABSP_SOURCE_DIR) / "examples" / "sample.wad";
  const Bytes expected = read_file(path);
  IoFaults dry;
  FileImage image;
  std::string error;
  ASSERT_TRUE(FileImage::load(path.string(), &image, &error, dry)) << error;
  EXPECT_EQ(image.bytes(), expected);
  for (int64_t n = 1; n <= dry.count(); ++n) {
    const std::string& name = dry.calls()[static_cast<size_t>(n - 1)].name;
    SCOPED_TRACE(name);
    IoFaults failing(n, IoFaults::Action::kFail, EIO);
    error.clear();
    const bool loaded = FileImage::load(path.string(), &image, &error, failing);
    if (name == "close" || name == "fstat") {  // fstat only sizes the first buffer
      EXPECT_TRUE(loaded) << error;
      EXPECT_EQ(image.bytes(), expected);
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(error, std::strerror(EIO));
    }
    IoFaults short_read(n, IoFaults::Action::kShort);
    ASSERT_TRUE(FileImage::load(path.string(), &image, &error, short_read)) << error;
    EXPECT_EQ(image.bytes(), expected);
  }
}

}  // namespace
