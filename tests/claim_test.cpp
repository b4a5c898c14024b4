// A run's hold on the file it replaces: every operation of taking it
// failing in turn, the lock's answers, the wait for another run, the
// leftovers of dead runs it clears away; and whole runs at the same time on
// one file, through one name or two hard links, and a file another program
// saves while a run builds it.

#include "file/claim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "levelgen.h"
#include "file/target.h"
#include "support/fixture.h"
#include "support/io_faults.h"
#include "support/temp_dir.h"
#include "wadfile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// What a take left.
struct Outcome {
  bool taken = false;
  bool locked = false;
  bool compared = false;  // an identity for the commit to compare
  bool cleared = false;   // the leftover is gone
  bool warned = false;    // one warning
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string text(const Outcome& o) {
  return std::string(o.taken ? "taken" : "refused") + (o.locked ? ", locked" : "") + (o.compared ? ", compared" : "") +
         (o.cleared ? ", cleared" : "") + (o.warned ? ", warned" : "");
}

std::string trace(const IoFaults& io) {
  std::string t;
  for (const IoFaults::Call& c : io.calls()) t += c.name + (c.faulted ? "! " : " ");
  return t;
}

constexpr const char* kLeftover = ".level.wad.tolvabsp-Ab12Cd";  // what a killed run leaves

// Takes the hold on level.wad in `dir` (a leftover beside it) through `io`.
Outcome take(const TempDir& dir, IoSeam& io, std::vector<std::string>* lines = nullptr, int64_t wait_ms = 1000) {
  dir.write(kLeftover, Bytes{7});
  FileClaim claim(io);
  ClaimReport report;
  Outcome o;
  o.taken = claim.take(dir.file("level.wad").string(), &report,
                       [&](const std::string& line) {
                         if (lines != nullptr) lines->push_back(line);
                       },
                       wait_ms);
  o.locked = claim.locked();
  o.compared = claim.identity() != nullptr;
  o.cleared = !fs::exists(dir.file(kLeftover));
  o.warned = report.warnings.size() == 1;
  EXPECT_LE(report.warnings.size(), 1u);
  EXPECT_EQ(report.error.empty(), o.taken) << report.error;
  if (o.taken && o.compared) {  // the identity is the file's
    struct stat st {};
    EXPECT_EQ(::stat(dir.file("level.wad").c_str(), &st), 0);
    EXPECT_EQ(claim.identity()->inode, st.st_ino);
    EXPECT_EQ(claim.identity()->size, st.st_size);
  }
  return o;
}

// Each operation of taking the hold fails in turn (EIO); the rows are the
// operations in the order a take makes them, with what a failure of each
// leaves. A take that goes on without the lock leaves the leftover alone:
// without the lock it cannot tell a dead run's file from a live one's.
TEST(ClaimFaults, EachOperationFailsInTurn) {
  TempDir dir;
  dir.write("level.wad", fixture_pattern(100, 1));
  struct Row {
    const char* call;
    Outcome when_failing;
  };
  const Outcome all{true, true, true, true, false};
  const Row rows[] = {
      {"path_stat", {true, false, false, false, false}},  // not examined: the load and the commit say why
      {"resolve", all},                                   // followed link by link instead
      {"open", {true, false, true, false, false}},        // not ours to read: compared, not locked
      {"lock", {false, false, false, false, false}},      // a lock that fails for no known reason refuses
      {"file_stat", {false, false, false, false, false}},
      {"path_stat", all},  // taken for a file replaced meanwhile: locked anew
      {"open", {true, true, true, false, false}},  // the folder: no leftovers seen
      {"list_in", {true, true, true, false, false}},
      {"remove_in", {true, true, true, false, true}},  // the leftover stays, and a warning names it
      {"close", all},
      {"close", all},  // the lock goes with it
  };
  IoFaults dry;
  ASSERT_EQ(take(dir, dry), all) << trace(dry);
  ASSERT_EQ(dry.count(), static_cast<int64_t>(std::size(rows))) << trace(dry);
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(dry.calls()[i].name, rows[i].call) << trace(dry);
  for (int64_t n = 1; n <= dry.count(); ++n) {
    IoFaults io(n, IoFaults::Action::kFail, EIO);
    const Outcome o = take(dir, io);
    SCOPED_TRACE(trace(io));
    ASSERT_TRUE(io.faulted());
    EXPECT_EQ(text(o), text(rows[n - 1].when_failing));
  }
  std::printf("[ faults   ] %lld faults injected into the hold\n", static_cast<long long>(dry.count()));
}

// The lock's answers: held by another run (here once), a file system without
// locks, and a failure of its own.
TEST(ClaimFaults, WhatTheLockSays) {
  TempDir dir;
  dir.write("level.wad", fixture_pattern(100, 2));
  IoFaults dry;
  take(dir, dry);
  int64_t lock = 0;
  for (size_t i = 0; i < dry.calls().size() && lock == 0; ++i) {
    if (dry.calls()[i].name == "lock") lock = static_cast<int64_t>(i + 1);
  }
  ASSERT_GT(lock, 0);
  struct Row {
    int error;
    Outcome outcome;
    size_t wait_lines;
  };
  const Row rows[] = {
      {EWOULDBLOCK, {true, true, true, true, false}, 1},  // asked again a moment later, and got
      {ENOLCK, {true, false, true, false, true}, 0},      // a warning; the commit still compares
      {EOPNOTSUPP, {true, false, true, false, true}, 0},
      {EIO, {false, false, false, false, false}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::strerror(row.error));
    IoFaults io(lock, IoFaults::Action::kFail, row.error);
    std::vector<std::string> lines;
    EXPECT_EQ(text(take(dir, io, &lines)), text(row.outcome));
    EXPECT_EQ(lines.size(), row.wait_lines);
  }
}

// Another run holds the file: the claim says once that it waits, and is
// refused when the wait runs out; or gets the file when that run ends; or,
// when that run put a new file under the name, holds the new one.
TEST(Claim, WaitsForAnotherRunUpToTheBound) {
  TempDir dir;
  dir.write("level.wad", fixture_pattern(100, 3));
  const std::string path = dir.file("level.wad").string();
  auto holder = std::make_unique<FileClaim>();
  ClaimReport report;
  ASSERT_TRUE(holder->take(path, &report, [](const std::string&) {}));
  ASSERT_TRUE(holder->locked());

  std::vector<std::string> lines;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(text(take(dir, io_system(), &lines, 300)), text(Outcome{}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(lines, Names{path + ": another run is working on it; waiting up to 300 ms for it to end"});
  EXPECT_TRUE(fs::exists(dir.file(kLeftover)));  // not ours to clear while that run lives

  // The holder ends a moment later.
  lines.clear();
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  EXPECT_EQ(text(take(dir, io_system(), &lines, 10000)), text(Outcome{true, true, true, true, false}));
  ends.join();
  EXPECT_EQ(lines.size(), 1u);

  // The holder replaces the file, then ends: the new file is the one held.
  holder = std::make_unique<FileClaim>();
  ASSERT_TRUE(holder->take(path, &report, [](const std::string&) {}));
  std::thread replaces([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dir.write("new.wad", fixture_pattern(50, 4));
    fs::rename(dir.file("new.wad"), path);
    holder.reset();
  });
  FileClaim claim;
  ASSERT_TRUE(claim.take(path, &report, [](const std::string&) {}, 10000)) << report.error;
  replaces.join();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_NE(claim.identity(), nullptr);
  EXPECT_EQ(claim.identity()->inode, st.st_ino);
  EXPECT_EQ(claim.identity()->size, 50);
}

// Which names beside the file are a dead run's leftovers: the temporary
// names of this file's new file only, in their long and their short form;
// never the complete copy a run leaves for the user.
TEST(Claim, ClearsTheTemporaryFilesOfThisFileOnly) {
  const std::string long_base(239, 'x');  // ".<base>.tolvabsp-XXXXXX" would pass 255 bytes
  std::string other_long_base = long_base;
  other_long_base[0] = 'y';
  const std::string longest_base(238, 'x');  // the long form just fits
  const std::string dotted = std::string(".").append(longest_base);
  struct Row {
    std::string file;  // the file the run is on
    std::string name;  // beside it
    bool cleared;
  };
  const Row rows[] = {
      {"level.wad", ".level.wad.tolvabsp-Ab12Cd", true},
      {"level.wad", ".level.wad.tolvabsp-Ab12C", false},    // not six letters
      {"level.wad", ".level.wad.tolvabsp-Ab12Cd7", false},
      {"level.wad", ".level.wad.tolvabsp-Ab1_Cd", false},
      {"level.wad", "level.wad.tolvabsp-new", false},       // the user's copy
      {"level.wad", ".other.wad.tolvabsp-Ab12Cd", false},   // another file's
      {"level.wad", ".tolvabsp-Ab12Cd", false},             // names no file
      {long_base, file_temp_name(long_base, "Zz9Zz9"), true},
      {long_base, file_temp_name(other_long_base, "Zz9Zz9"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LE(file_temp_name(row.file, "Ab12Cd").size(), kFileNameMax);
    EXPECT_TRUE(file_is_temp_of(file_temp_name(row.file, "Ab12Cd"), row.file));
    TempDir dir;
    dir.write(row.file, Bytes{1});
    dir.write(row.name, Bytes{2});
    FileClaim claim;
    ClaimReport report;
    ASSERT_TRUE(claim.take(dir.file(row.file).string(), &report, [](const std::string&) {}));
    EXPECT_EQ(!fs::exists(dir.file(row.name)), row.cleared);
    EXPECT_EQ(report.removed, row.cleared ? Names{dir.file(row.name).string()} : Names{});
  }
  // The two forms meet at the limit.
  EXPECT_EQ(file_temp_name(longest_base, "Ab12Cd").size(), kFileNameMax);
  EXPECT_EQ(file_temp_name(longest_base, "Ab12Cd").rfind(dotted, 0), 0u);
  EXPECT_EQ(file_temp_name(long_base, "Ab12Cd").size(), std::string(".tolvabsp-0123456789abcdef-Ab12Cd").size());
}

// ------------------------------------------------------------ whole runs

// The program started with its output streams in files; wait() ends it.
class Started {
 public:
  Started(const Names& args, const fs::path& dir, const fs::path& out, const fs::path& err) {
    Names text = {"tolvabsp"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (posix_spawn(&pid_, TOLVABSP_BIN, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

std::string read_text(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string t;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) t.append(buffer, n);
  std::fclose(f);
  return t;
}

// Two levels large enough that two runs started together overlap.
Bytes two_levels() {
  static const Bytes bytes = wadfile_bytes(levelgen_wad(levelgen_levels(22, 2, 2500), 22));
  return bytes;
}

// Two runs at once on one file, each rebuilding its own level, through one
// name or through two hard links: the later run waits for the earlier one
// and reads what it wrote, so the file ends as the two runs one after the
// other give it, in one order or the other; never torn, never one rebuild
// lost, nothing left beside it.
TEST(ClaimRuns, TwoRunsAtOnceOnOneFileBothCount) {
  TempDir dir;
  const Bytes old = two_levels();
  // The file after E1M1 then E1M2, and after E1M2 then E1M1.
  std::map<std::string, Bytes> orders;
  for (const auto& [first, second] : {std::pair{"-e1m1", "-e1m2"}, std::pair{"-e1m2", "-e1m1"}}) {
    dir.write("level.wad", old);
    for (const char* level : {first, second}) {
      ASSERT_EQ(Started({"-q", "-j1", level, "level.wad"}, dir.path(), dir.file("out"), dir.file("err")).wait(), 0);
    }
    orders[std::string(first) + " " + second] = dir.read("level.wad");
  }
  // A lost update would leave one rebuild alone, which neither order gives.
  for (const char* level : {"-e1m1", "-e1m2"}) {
    dir.write("level.wad", old);
    ASSERT_EQ(Started({"-q", "-j1", level, "level.wad"}, dir.path(), dir.file("out"), dir.file("err")).wait(), 0);
    for (const auto& [order, bytes] : orders) ASSERT_NE(dir.read("level.wad"), bytes) << level << " alone";
  }
  fs::remove(dir.file("out"));
  fs::remove(dir.file("err"));
  constexpr int kTrials = 25;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "two hard links" : "one name");
    int waited = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      for (const std::string& name : dir.listing()) fs::remove(dir.file(name));
      dir.write("level.wad", old);
      if (linked) fs::create_hard_link(dir.file("level.wad"), dir.file("other.wad"));
      const char* second_name = linked ? "other.wad" : "level.wad";
      Started a({"-q", "-j1", "-e1m1", "level.wad"}, dir.path(), dir.file("a.out"), dir.file("a.err"));
      Started b({"-q", "-j1", "-e1m2", second_name}, dir.path(), dir.file("b.out"), dir.file("b.err"));
      const int status_a = a.wait();
      const int status_b = b.wait();
      const std::string err = read_text(dir.file("a.err")) + read_text(dir.file("b.err"));
      ASSERT_EQ(status_a, 0) << err;
      ASSERT_EQ(status_b, 0) << err;
      // A wait line is the only thing either run may say.
      if (!err.empty()) {
        EXPECT_NE(err.find(": another run is working on it; waiting up to 60 seconds for it to end\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        ++waited;
      }
      const Bytes now = dir.read("level.wad");
      std::string end;
      for (const auto& [order, bytes] : orders) {
        if (now == bytes && end.empty()) end = order;
      }
      ASSERT_FALSE(end.empty()) << "trial " << trial << ": the file is neither order's result";
      if (linked) {
        EXPECT_EQ(dir.read("other.wad"), now);
      }
      for (const char* stream : {"a.out", "a.err", "b.out", "b.err"}) fs::remove(dir.file(stream));
      EXPECT_EQ(dir.listing(), linked ? (Names{"level.wad", "other.wad"}) : Names{"level.wad"});
    }
    std::printf("[ runs     ] %s: %d trials, each ending as the two runs one after the other; %d with a wait\n",
                linked ? "two hard links" : "one name", kTrials, waited);
  }
}

// A separate output that another program saves, or makes, while the run
// reads its input (a pipe, which the test feeds only once the output has
// changed): the run builds, refuses to replace the file, says why, and
// leaves it as the other program saved it.
TEST(ClaimRuns, AFileSavedByAnotherProgramDuringTheRunIsNotOverwritten) {
  TempDir dir;
  const Bytes input = two_levels();
  struct Row {
    const char* what;
    bool exists_at_start;
    bool by_rename;  // the other program saves by renaming a new file over it
    const char* says;
  };
  const Row rows[] = {
      {"saved in place", true, false,
       "it was changed by another program while the run built it, so the rebuilt levels would undo that change"},
      {"saved by a rename", true, true,
       "it was changed by another program while the run built it, so the rebuilt levels would undo that change"},
      {"made meanwhile", false, false, "a file of that name was made while the run built it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::string& name : dir.listing()) fs::remove(dir.file(name));
    ASSERT_EQ(::mkfifo(dir.file("in.wad").c_str(), 0600), 0);
    if (row.exists_at_start) dir.write("out.wad", fixture_pattern(3000, 5));
    Started run({"-q", "in.wad", "out.wad"}, dir.path(), dir.file("run.out"), dir.file("run.err"));
    // The run has taken its hold on out.wad once it opens its input.
    const int feed = ::open(dir.file("in.wad").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    const Bytes saved = fixture_pattern(2000, 6);
    if (row.by_rename) {
      dir.write("saved.tmp", saved);
      fs::rename(dir.file("saved.tmp"), dir.file("out.wad"));
    } else {
      dir.write("out.wad", saved);
    }
    ASSERT_EQ(::write(feed, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(feed);
    EXPECT_EQ(run.wait(), 1);
    const std::string out_path = "out.wad";
    EXPECT_EQ(read_text(dir.file("run.err")), out_path + ": " + row.says + "; out.wad is left as it was\n");
    EXPECT_EQ(dir.read("out.wad"), saved);
    fs::remove(dir.file("run.out"));
    fs::remove(dir.file("run.err"));
    EXPECT_EQ(dir.listing(), (Names{"in.wad", "out.wad"}));
  }
}

}  // namespace
