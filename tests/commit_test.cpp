// Putting a file on disk without ever losing it, on POSIX systems: signals
// in the middle of a commit (the sweep of failing, short and interrupted
// operations is commit_sweep_test, through every seam); the plain commits;
// and the
// questions a run asks of its output before it builds (file_same,
// file_writable), each of their operations failing in turn.

#include <fcntl.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "levelgen.h"
#include "base/io_seam.h"
#include "file/commit.h"
#include "file/file_image.h"
#include "file/load.h"
#include "support/fixture.h"
#include "support/commit_scene.h"
#include "support/io_faults.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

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

class CommitFaults : public testing::TestWithParam<bool> {  // true: the file system has no unnamed files
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("commit");
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(scene_versions().new_wad.empty());
    ASSERT_FALSE(scene_versions().new_patch.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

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
    const int64_t point = scene_last_untouched_call(dry, scene.linked()) - (scene.linked() ? 0 : 1);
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
      SCOPED_TRACE("signal before call " + std::to_string(n) + " of " + scene_trace(dry));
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
    EXPECT_FALSE(commit_bytes(target.string(), {4, 5, 6, 7}, &report, io));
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
    const bool committed = commit_bytes(target.string(), bytes, &error);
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
    ASSERT_TRUE(commit_bytes(target.string(), {7}, &report, dry));
    int64_t create = 0;
    for (size_t i = 0; i < dry.calls().size() && create == 0; ++i) {
      if (dry.calls()[i].name == "create_unnamed") create = static_cast<int64_t>(i + 1);
    }
    ASSERT_GT(create, 0);
    write_file(target, {1, 2, 3});
    IoFaults io(create, IoFaults::Action::kFail, error);
    EXPECT_FALSE(commit_bytes(target.string(), {4, 5}, &report, io));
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
  ASSERT_TRUE(commit_bytes(target.string(), {4, 5}, &report)) << report.error;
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
  const bool made = commit_bytes(fresh.string(), {6}, &report);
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
  ASSERT_TRUE(commit_bytes(target.string(), {4}, &report, dry));
  int64_t chown_call = 0;
  for (size_t i = 0; i < dry.calls().size(); ++i) {
    if (dry.calls()[i].name == "set_owner") chown_call = static_cast<int64_t>(i + 1);
  }
  ASSERT_GT(chown_call, 0);
  IoFaults io(chown_call, IoFaults::Action::kFail, EPERM);
  ASSERT_TRUE(commit_bytes(target.string(), {5, 6}, &report, io)) << report.error;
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
  EXPECT_TRUE(commit_bytes("/dev/null", {1, 2, 3}, &report)) << report.error;
  EXPECT_FALSE(commit_bytes(dir_.string(), {1}, &report));
  EXPECT_EQ(report.error, dir_.string() + " is a folder; nothing is written");
  EXPECT_TRUE(listing(dir_).empty());
}

// The target as the run read it, then changed by another program (or not)
// before the commit: a target that is no longer that file is left exactly
// as the other program left it, and the message says why.
TEST_F(CommitFile, ATargetChangedSinceItWasReadIsLeftAsItIs) {
  const fs::path target = dir_ / "a.wad";
  const std::string changed = target.string() +
                              ": it was changed by another program while the run built it, so the rebuilt levels "
                              "would undo that change; " + target.string() + " is left as it was";
  struct Row {
    const char* what;
    bool exists;  // at the start
    bool linked;
    std::function<void()> change;
    std::string error;  // "" when the commit goes ahead
  };
  const auto set_time = [&](int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  };
  const Row rows[] = {
      {"unchanged", true, false, [] {}, ""},
      {"unchanged, two links", true, true, [] {}, ""},
      {"bytes added", true, false, [&] { write_file(target, {1, 2, 3, 4}); }, changed},
      {"bytes added, two links", true, true, [&] { write_file(target, {1, 2, 3, 4}); }, changed},
      {"the same size, written again", true, false, [&] { write_file(target, {9, 9, 9}); set_time(2000000000); },
       changed},
      {"only its modification time", true, false, [&] { set_time(2000000000); }, changed},
      {"replaced by a rename", true, false,
       [&] {
         write_file(dir_ / "saved", {1, 2, 3});
         fs::rename(dir_ / "saved", target);
       },
       changed},
      {"removed", true, false, [&] { fs::remove(target); },
       target.string() + ": it was removed while the run built it; nothing is written"},
      {"made meanwhile", false, false, [&] { write_file(target, {5, 5}); },
       target.string() + ": a file of that name was made while the run built it; " + target.string() +
           " is left as it was"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::string& name : listing(dir_)) fs::remove(dir_ / name);
    if (row.exists) write_file(target, {1, 2, 3});
    if (row.linked) fs::create_hard_link(target, dir_ / "b.wad");
    if (row.exists) set_time(1500000000);
    IoStat st {};
    const FileIdentity read = io_system().path_stat(target.c_str(), &st) == 0 ? FileIdentity::of(st) : FileIdentity();
    row.change();
    const Names before = listing(dir_);
    const Bytes bytes_before = read_file(target);
    CommitReport report;
    const bool committed = file_commit(target.string(), FileImage(target.string(), {7, 7, 7, 7, 7}), &report,
                                       io_system(), &read);
    EXPECT_EQ(report.error, row.error);
    EXPECT_EQ(committed, row.error.empty());
    EXPECT_EQ(listing(dir_), before);
    EXPECT_EQ(read_file(target), row.error.empty() ? Bytes({7, 7, 7, 7, 7}) : bytes_before);
  }
}

// An image that refers to its input for most of its bytes: the commit
// copies them from the input, after it checks that the input is still the
// file the run opened (its inode, size and modification time), and refuses
// otherwise, leaving the output as it was; the same for a pipe as output.
TEST_F(CommitFile, AnInputChangedDuringTheRunIsRefused) {
  const fs::path input = dir_ / "in.wad";
  const fs::path output = dir_ / "out.wad";
  const Bytes old = fixture_pattern(300000, 5);
  const auto set_time = [&](int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
  };
  const std::string changed = "the input " + input.string() + " was changed by another program during the run (";
  const std::string mixed = "): the new file would mix its old and new bytes";
  struct Row {
    const char* what;
    std::function<void()> change;
    std::string error;  // after the output's name; "" when the commit goes ahead
  };
  const Row rows[] = {
      {"unchanged", [] {}, ""},
      {"bytes added", [&] { write_file(input, fixture_pattern(300001, 5)); },
       changed + "its size or modification time changed" + mixed},
      {"cut short", [&] { fs::resize_file(input, 1000); }, changed + "its size or modification time changed" + mixed},
      {"the same size, written again", [&] { write_file(input, fixture_pattern(300000, 6)); set_time(2000000000); },
       changed + "its size or modification time changed" + mixed},
      {"replaced by a rename",
       [&] {
         write_file(dir_ / "saved", old);
         fs::rename(dir_ / "saved", input);
       },
       changed + "another file has its name now" + mixed},
      {"removed", [&] { fs::remove(input); },
       "cannot read " + input.string() + " again to copy from it: " + std::strerror(ENOENT)},
  };
  for (const bool to_pipe : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (to_pipe ? ", to a pipe" : ""));
      for (const std::string& name : listing(dir_)) fs::remove(dir_ / name);
      write_file(input, old);
      set_time(1500000000);
      FileImage source;
      IoStat facts {};
      std::string error;
      ASSERT_TRUE(file_open_image(input.string(), &source, &facts, &error)) << error;
      FileImage image(output.string(), {});
      image.copy_from(source, 0, old.size());
      image.seek(10);
      image.write(old.data(), 20);  // and some bytes of memory
      // And a long range again after a gap of 3 bytes: its offsets lie
      // unlike in their blocks, which a read and a write copy.
      image.seek(static_cast<int64_t>(old.size()) + 3);
      image.copy_from(source, 1000, 200000);
      Bytes expected = old;
      std::copy(old.begin(), old.begin() + 20, expected.begin() + 10);
      expected.resize(old.size() + 3, 0);
      expected.insert(expected.end(), old.begin() + 1000, old.begin() + 201000);
      row.change();
      const std::string target = to_pipe ? "/dev/null" : output.string();
      CommitReport report;
      const bool committed = file_commit(target, image, &report);
      EXPECT_EQ(committed, row.error.empty()) << report.error;
      if (!row.error.empty()) {
        EXPECT_EQ(report.error, target + ": " + row.error + "; nothing is written");
      }
      if (!to_pipe) {
        EXPECT_EQ(fs::exists(output), row.error.empty());
        if (row.error.empty()) {
          EXPECT_EQ(read_file(output), expected);
        }
      }
    }
  }
}

// Runs `command` through the shell; returns its standard output, or
// nullopt when it fails.
std::optional<std::string> shell(const std::string& command) {
  std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// The path in single quotes, for the shell (the tests' paths hold no quote).
std::string quoted(const fs::path& path) {
  std::string q = "'";
  q.append(path.string()).push_back('\'');
  return q;
}

uint32_t inode_flags(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return static_cast<uint32_t>(flags);
}

// A rewritten file keeps its ACL (and so the group's rights, which the
// mode's group bits alone would widen to the ACL's mask), its extended
// attributes and its no-dump flag; a new file in a folder with a default
// ACL that replaces a file without one gets none.
TEST_F(CommitFile, TheNewFileKeepsTheACLTheAttributesAndTheFlags) {
  const fs::path target = dir_ / "a.wad";
  write_file(target, {1, 2, 3});
  const std::string t = quoted(target);
  if (!shell("setfacl -m u:12345:rw-,g::r--,m::rw- " + t)) GTEST_SKIP() << "setfacl cannot give " << t << " an ACL";
  if (!shell("setfattr -n user.comment -v 'the first room' " + t)) GTEST_SKIP() << "no user.* attributes on " << t;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(shell("setfattr -n trusted.tolvabsp -v kept " + t));
  }
  const bool nodump = shell("chattr +d " + t).has_value();
  if (!nodump) std::printf("[ skipped  ] chattr +d: no inode flags on %s\n", target.c_str());
  ASSERT_EQ(::chmod(target.c_str(), 0664), 0);  // the group bits are the ACL's mask
  const auto acl = [&] { return shell("getfacl -cp " + t).value_or("none"); };
  const auto attributes = [&] { return shell("getfattr -d -m - --absolute-names " + t).value_or("none"); };
  const std::string acl_before = acl();
  const std::string attributes_before = attributes();
  ASSERT_NE(acl_before.find("group::r--"), std::string::npos) << acl_before;
  ASSERT_NE(attributes_before.find("user.comment=\"the first room\""), std::string::npos) << attributes_before;

  CommitReport report;
  ASSERT_TRUE(commit_bytes(target.string(), {4, 5}, &report)) << report.error;
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_EQ(read_file(target), (Bytes{4, 5}));
  EXPECT_EQ(acl(), acl_before);
  EXPECT_EQ(attributes(), attributes_before);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (nodump) {
    EXPECT_NE(inode_flags(target) & FS_NODUMP_FL, 0u);
  }

  // A folder whose default ACL a new file takes: the target had none, and the new file has none.
  const fs::path folder = dir_ / "shared";
  fs::create_directory(folder);
  ASSERT_TRUE(shell("setfacl -d -m u:12345:rwx " + quoted(folder)));
  const fs::path plain = folder / "b.wad";
  write_file(plain, {1});
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  ASSERT_TRUE(shell("setfacl -b " + quoted(plain)));
  ASSERT_TRUE(commit_bytes(plain.string(), {2}, &report)) << report.error;
  EXPECT_EQ(shell("getfattr -d -m - --absolute-names " + quoted(plain)).value_or("none"), "");
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An attribute that cannot be copied onto the new file: the ACL and a
// user.* attribute stop the commit, with the target kept and the reason
// given; the others are a warning, as the owner is.
TEST_F(CommitFile, AnAttributeThatCannotBeCopied) {
  const fs::path target = dir_ / "a.wad";
  struct Row {
    const char* set;  // the command that gives the target its one attribute
    bool refused;
    std::string says;  // in the error, or in the one warning
  };
  const Row rows[] = {
      {"setfattr -n user.comment -v x", true, "cannot copy its extended attribute user.comment onto the new file: "},
      {"setfacl -m u:12345:rw-", true, "cannot copy its ACL (system.posix_acl_access) onto the new file: "},
      {"setfattr -n trusted.tolvabsp -v x", false, "cannot keep its extended attribute trusted.tolvabsp: "},
      {"setfattr -n security.tolvabsp -v x", false, "cannot keep its extended attribute security.tolvabsp: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    write_file(target, {1, 2, 3});
    if (!shell(std::string(row.set) + " " + quoted(target))) {
      std::printf("[ skipped  ] %s: the file system or this user cannot give %s that attribute\n", row.set,
                  target.c_str());
      continue;
    }
    IoFaults dry;
    CommitReport report;
    ASSERT_TRUE(commit_bytes(target.string(), {4}, &report, dry)) << report.error;
    int64_t set = 0;
    for (size_t i = 0; i < dry.calls().size(); ++i) {
      if (dry.calls()[i].name == "set_attribute") set = static_cast<int64_t>(i + 1);
    }
    ASSERT_GT(set, 0) << scene_trace(dry);
    write_file(target, {1, 2, 3});
    IoFaults io(set, IoFaults::Action::kFail, EPERM);
    const bool committed = commit_bytes(target.string(), {5, 6}, &report, io);
    EXPECT_EQ(committed, !row.refused);
    const std::string reason = row.says + std::strerror(EPERM);
    if (row.refused) {
      EXPECT_EQ(report.error, target.string() + ": " + reason + "; " + target.string() + " is left as it was");
      EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
    } else {
      EXPECT_EQ(report.warnings, Names{target.string() + ": " + reason});
      EXPECT_EQ(read_file(target), (Bytes{5, 6}));
    }
    EXPECT_EQ(listing(dir_), Names{"a.wad"});
  }
}

// In a sticky folder only a file's owner may replace it: a run by another
// user fails at the rename, and says only that, not that the rewritten file
// (there is none) has another owner.
TEST_F(CommitFile, InAStickyFolderTheFailedRenameIsTheOnlyMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another owner needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  const fs::path target = dir_ / "a.wad";
  write_file(target, {1, 2, 3});
  ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  const auto [status, err] = commit_as_other_user(target, {4, 5});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, target.string() + ": rename failed: " + std::strerror(EPERM) + "; " + target.string() +
                     " is left as it was\n");
  EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
  EXPECT_EQ(listing(dir_), Names{"a.wad"});
}

// Whole blocks of zeros stay holes in the new file, whether the image
// holds them as bytes (a loaded file with holes) or as a gap a write left.
TEST_F(CommitFile, BlocksOfZerosStayHoles) {
  Bytes start(8 << 20, 0);  // a loaded file: 8 MiB of zeros but for a few bytes
  start[5] = 1;
  start[3 << 20] = 2;
  start[start.size() - 1] = 3;
  FileImage image("sparse", start);
  image.seek(image.size() + (64 << 20));  // a gap of 64 MiB, then bytes, then zeros to the end
  const Bytes tail = fixture_pattern(10000, 7);
  image.write(tail.data(), tail.size());
  const Bytes zeros(300000, 0);
  image.write(zeros.data(), zeros.size());
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "in place" : "a new file");
    const fs::path target = dir_ / "sparse.wad";
    if (exists) write_file(target, {1, 2, 3});
    CommitReport report;
    ASSERT_TRUE(file_commit(target.string(), image, &report)) << report.error;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, image.size());
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "of " << st.st_size << " bytes";
    EXPECT_EQ(read_file(target), image.bytes());
  }
}

// An input with holes, which the image refers to, keeps them in the new
// file: its ranges are read and their blocks of zeros left out, where an
// input without holes would be copied as it is.
TEST_F(CommitFile, AnInputWithHolesKeepsThem) {
  const fs::path input = dir_ / "sparse-in.wad";
  {
    std::ofstream out(input, std::ios::binary);
    out.write("PWAD", 4);
  }
  fs::resize_file(input, 16 << 20);
  {
    std::fstream out(input, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(9 << 20);
    out.write("middle", 6);
  }
  FileImage source;
  IoStat facts {};
  std::string error;
  ASSERT_TRUE(file_open_image(input.string(), &source, &facts, &error)) << error;
  ASSERT_LT(facts.blocks * 512, facts.size) << "the file system keeps no holes";
  FileImage image("out", {});
  image.copy_from(source, 0, static_cast<size_t>(source.size()));
  const fs::path target = dir_ / "sparse-out.wad";
  CommitReport report;
  ASSERT_TRUE(file_commit(target.string(), image, &report)) << report.error;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16 << 20);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(read_file(target), read_file(input));
}

// Straight through to a device, each operation failing in turn: the
// commit fails, names the device and says what failed.
TEST_F(CommitFile, EachOperationOfAWriteStraightThroughFailsInTurn) {
  const std::string device = "/dev/null";
  const std::map<std::string, std::string> says = {
      {"path_stat", device + ": cannot examine it: " + std::strerror(EIO) + "; nothing is written"},
      {"open", device + ": cannot open for writing: " + std::strerror(EIO)},
      {"write", device + ": write failed: " + std::strerror(EIO)},
      {"close", device + ": write failed: " + std::strerror(EIO)},
  };
  IoFaults dry;
  CommitReport report;
  ASSERT_TRUE(commit_bytes(device, fixture_pattern(100, 8), &report, dry)) << report.error;
  std::set<std::string> seen;
  for (const IoFaults::Call& call : dry.calls()) seen.insert(call.name);
  EXPECT_EQ(seen, (std::set<std::string>{"path_stat", "open", "write", "close"})) << scene_trace(dry);
  for (int64_t n = 1; n <= dry.count(); ++n) {
    IoFaults io(n, IoFaults::Action::kFail, EIO);
    EXPECT_FALSE(commit_bytes(device, fixture_pattern(100, 8), &report, io));
    SCOPED_TRACE(scene_trace(io));
    ASSERT_TRUE(io.faulted());
    EXPECT_EQ(report.error, says.at(dry.calls()[static_cast<size_t>(n - 1)].name));
  }
}

// A pipe as the output gets the file straight through: a FIFO whose reader
// waits (never a probe that opens and closes it, which would end that
// reader and leave the run waiting for another), and the program's own
// standard output, where the WAD follows the progress lines.
TEST_F(CommitFile, APipeAsTheOutputIsWrittenStraightThrough) {
  write_file(dir_ / "in.wad", scene_versions().old_wad);
  ASSERT_EQ(run_tolvabsp(dir_, {"-q", "in.wad", "ref.wad"}), 0);
  const Bytes expected = read_file(dir_ / "ref.wad");
  ASSERT_FALSE(expected.empty());

  ASSERT_EQ(::mkfifo((dir_ / "out.fifo").c_str(), 0600), 0);
  Bytes got;
  std::thread reader([&] {
    const int fd = ::open((dir_ / "out.fifo").c_str(), O_RDONLY);
    uint8_t buffer[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    if (fd >= 0) ::close(fd);
  });
  EXPECT_EQ(run_tolvabsp(dir_, {"-q", "in.wad", "out.fifo"}), 0);
  reader.join();
  EXPECT_EQ(got, expected);

  // Standard output a pipe: the program's progress lines, then the file.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  std::string a0 = "tolvabsp", a1 = "-q", a2 = "in.wad", a3 = "/dev/stdout";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TOLVABSP_BIN, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Bytes out;
  uint8_t buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(Bytes(out.end() - static_cast<ptrdiff_t>(expected.size()), out.end()), expected);
  const std::string lines(out.begin(), out.end() - static_cast<ptrdiff_t>(expected.size()));
  EXPECT_NE(lines.find("Writing WAD file /dev/stdout...done\n"), std::string::npos) << lines;
}

// ------------------------------------------------------------ plain commits


TEST(Commit, ReplacesTheFileWithExactlyTheBytes) {
  TempDir dir;
  const fs::path target = dir.file("level.wad");
  std::string error;
  ASSERT_TRUE(commit_bytes(target.string(), fixture_pattern(3000, 1), &error)) << error;  // a new file
  EXPECT_EQ(dir.read("level.wad"), fixture_pattern(3000, 1));
  ASSERT_TRUE(commit_bytes(target.string(), fixture_pattern(100, 2), &error)) << error;  // shorter than before
  EXPECT_EQ(dir.read("level.wad"), fixture_pattern(100, 2));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"level.wad"});  // no temporary file left
}

TEST(Commit, KeepsPermissionBits) {
  TempDir dir;
  const fs::path target = dir.file("level.wad");
  dir.write("level.wad", Bytes{1, 2, 3});
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  std::string error;
  ASSERT_TRUE(commit_bytes(target.string(), fixture_pattern(10, 3), &error)) << error;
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
  ASSERT_TRUE(commit_bytes(dir.file("link.wad").string(), fixture_pattern(50, 4), &error)) << error;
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
  ASSERT_TRUE(commit_bytes(a.string(), fixture_pattern(60, 6), &error)) << error;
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
    EXPECT_FALSE(commit_bytes("/dev/full", fixture_pattern(5000, 7), &error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
  }
  error.clear();
  const fs::path missing = dir.file("no-such-folder") / "level.wad";
  EXPECT_FALSE(commit_bytes(missing.string(), fixture_pattern(10, 8), &error));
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
  const bool committed = commit_bytes(target.string(), fixture_pattern(100000, 10), &error);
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

// ------------------------------------------------------------ the questions before a run

// file_same and file_writable with each of their operations failing in
// turn: the answer is the one the row gives for the operation that failed,
// every operation of the question has a row, and nothing on disk changes.
TEST(CommitQuestions, EachOperationFailsInTurn) {
  TempDir dir;
  const std::string a = dir.file("a.wad").string();
  dir.write("a.wad", Bytes{1, 2, 3});
  fs::create_hard_link(a, dir.file("b.wad"));
  dir.write("c.wad", Bytes{1, 2, 3});
  struct Case {
    const char* what;
    std::function<bool(IoSeam&)> ask;
    bool answer;                               // when nothing fails
    std::map<std::string, bool> when_failing;  // the answer when this operation fails
  };
  const Case cases[] = {
      {"the same file by two links", [&](IoSeam& io) { return file_same(a, dir.file("b.wad").string(), io); }, true,
       {{"path_stat", false}}},
      {"two files alike", [&](IoSeam& io) { return file_same(a, dir.file("c.wad").string(), io); }, false,
       {{"path_stat", false}}},
      // A stat that fails falls back on asking the folder, which is writable.
      {"an existing file", [&](IoSeam& io) { return file_writable(a, io); }, true,
       {{"path_stat", true}, {"resolve", true}, {"may_write", false}}},
      {"a new file", [&](IoSeam& io) { return file_writable(dir.file("new.wad").string(), io); }, true,
       {{"path_stat", true}, {"read_link", true}, {"folder_writable", false}}},
      {"a new file in a missing folder",
       [&](IoSeam& io) { return file_writable((dir.file("no-such-folder") / "new.wad").string(), io); }, false,
       {{"path_stat", false}, {"read_link", false}, {"folder_writable", false}}},
  };
  const std::vector<std::string> before = dir.listing();
  int64_t injected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IoFaults dry;
    EXPECT_EQ(c.ask(dry), c.answer);
    std::set<std::string> seen;
    for (const IoFaults::Call& call : dry.calls()) seen.insert(call.name);
    std::set<std::string> rows;
    for (const auto& [name, answer] : c.when_failing) rows.insert(name);
    EXPECT_EQ(seen, rows) << scene_trace(dry);
    for (int64_t n = 1; n <= dry.count(); ++n) {
      IoFaults io(n, IoFaults::Action::kFail, EIO);
      const bool answer = c.ask(io);
      SCOPED_TRACE(scene_trace(io));
      ASSERT_TRUE(io.faulted());
      ++injected;
      const auto row = c.when_failing.find(dry.calls()[static_cast<size_t>(n - 1)].name);
      ASSERT_NE(row, c.when_failing.end());
      EXPECT_EQ(answer, row->second);
    }
  }
  EXPECT_EQ(dir.listing(), before);
  EXPECT_EQ(dir.read("a.wad"), (Bytes{1, 2, 3}));
  std::printf("[ faults   ] %lld faults injected into the questions\n", static_cast<long long>(injected));
}

}  // namespace
