// A thread that cannot be started never ends a run in an abort: the pool
// that wanted it goes without, and the run builds on fewer threads (one at
// the least), writing the bytes a run on one thread writes. Each run is the
// program's own driver in a child process whose pools meet the failure.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/work_pool.h"
#include "driver/run.h"
#include "levelgen.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

// Which thread starts fail: those of these numbers (from 1), or every one.
struct Failing {
  const char* what;
  std::vector<int32_t> numbers;
  bool every;
};

struct ChildRun {
  int status = -1;      // the exit status; 128 + the signal when one ended it
  int32_t starts = -1;  // the thread starts the run asked for
  std::string err;      // standard error
};

// Runs the driver with `args` in a child whose thread starts fail as
// `failing` says, standard output and error into files of `dir`.
ChildRun run_child(const TempDir& dir, const std::string& tag, const std::vector<std::string>& args,
                   const Failing& failing) {
  int counts[2];
  if (pipe(counts) != 0) return {};
  const std::string out = dir.file(tag + ".out.txt").string();
  const std::string err = dir.file(tag + ".err.txt").string();
  const pid_t child = fork();
  if (child == 0) {
    close(counts[0]);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
    static std::atomic<int32_t> starts{0};
    WorkPool::set_default_start([&failing](std::function<void()> body) {
      const int32_t n = ++starts;
      if (failing.every || std::find(failing.numbers.begin(), failing.numbers.end(), n) != failing.numbers.end()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    std::vector<std::string> words = {"tolvabsp"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int status = driver_run(static_cast<int>(words.size()), argv.data());
    const int32_t n = starts;
    if (write(counts[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(124);
    _exit(status);
  }
  close(counts[1]);
  ChildRun run;
  int32_t n = -1;
  if (read(counts[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) run.starts = n;
  close(counts[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.err = dir.read_text(tag + ".err.txt");
  return run;
}

TEST(Threads, AThreadThatCannotStartLeavesTheRunOnFewerThreadsWithTheSameBytes) {
  TempDir dir;
  // Three levels, so that the levels are built ahead, each large enough for
  // its partition search to want threads of its own when built in the loop.
  const std::vector<uint8_t> input = wadfile_bytes(levelgen_wad(levelgen_levels(11, 3, 1500), 11));
  dir.write("in.wad", input);
  const std::string in = dir.file("in.wad").string();

  const Failing none{"no thread fails", {}, false};
  const ChildRun alone = run_child(dir, "alone", {"-q", "-j1", in, dir.file("alone.wad").string()}, none);
  ASSERT_EQ(alone.status, 0) << alone.err;
  const std::vector<uint8_t> want = dir.read("alone.wad");
  ASSERT_GT(want.size(), input.size());

  const Failing cases[] = {
      none,
      // The pool that builds levels ahead goes without threads.
      {"the first thread cannot start", {1}, false},
      {"the second thread cannot start", {2}, false},
      // Then a level's search goes without them too, and the next one's
      // has them.
      {"the first and the third cannot start", {1, 3}, false},
      {"no thread can start", {}, true},
  };
  for (const Failing& failing : cases) {
    SCOPED_TRACE(failing.what);
    const ChildRun run = run_child(dir, "threads", {"-q", "-j4", in, dir.file("threads.wad").string()}, failing);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The failure was met: after the last thread that failed, the levels'
    // own searches asked for threads again.
    if (failing.every || !failing.numbers.empty()) {
      EXPECT_GT(run.starts, failing.every ? 1 : failing.numbers.back());
    } else {
      EXPECT_GE(run.starts, 1);
    }
    EXPECT_EQ(dir.read("threads.wad"), want);
  }
}

}  // namespace
