// The work pool: a batch run with the calling thread takes every thread
// of the pool and runs each task once; a batch started in the background
// keeps to its window, passes over the tasks before the one awaited, and
// hands every task's exception to whoever awaits it; a thread that cannot
// start leaves no thread behind.
#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Tasks that each wait, up to a time far beyond what the test needs, until
// `count` of them are under way at once: they all are only when that many
// threads run them side by side.
class Rendezvous {
 public:
  explicit Rendezvous(size_t count) : count_(count) {}

  // True when all arrived before the time ran out.
  bool arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= count_; });
  }

 private:
  size_t count_;
  size_t arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable all_;
};

TEST(WorkPool, ARunTakesEveryThreadOfThePoolAndTheCallersAndRunsEachTaskOnce) {
  struct Case {
    int32_t threads;
    size_t count;
  };
  const Case cases[] = {{0, 0}, {0, 5}, {1, 0}, {1, 2}, {3, 4}, {3, 100}, {7, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.count) + " tasks");
    WorkPool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    // The same pool, batch after batch: every batch runs all its tasks.
    for (int batch = 0; batch < 50; ++batch) {
      std::vector<std::atomic<int>> runs(c.count);
      pool.run(c.count, [&](size_t i) { ++runs[i]; });
      for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i], 1) << "batch " << batch << ", task " << i;
    }
    // As many tasks as threads, the caller included, each waiting for all
    // the others: they meet only if every thread takes one.
    const size_t together = static_cast<size_t>(c.threads) + 1;
    Rendezvous meeting(together);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::atomic<int> met{0};
    pool.run(together, [&](size_t) {
      met += meeting.arrive();
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(met, static_cast<int>(together));
    EXPECT_EQ(ids.size(), together);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u) << "the calling thread takes part";
  }
}

TEST(WorkPool, ARunThrowsTheExceptionOfItsLowestFailingTaskAfterAllRan) {
  WorkPool pool(3);
  std::atomic<int> runs{0};
  try {
    pool.run(40, [&](size_t i) {
      ++runs;
      if (i == 17 || i == 29) throw std::runtime_error("task " + std::to_string(i));
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "task 17");
  }
  EXPECT_EQ(runs, 40);
  // The pool goes on as before.
  runs = 0;
  pool.run(10, [&](size_t) { ++runs; });
  EXPECT_EQ(runs, 10);
}

// A batch in the background, awaited out of step: each task starts only
// within the window of the last task awaited, the tasks the window never
// reached before a later one was awaited never run, and a task's exception
// goes to whoever awaits it.
TEST(WorkPool, AStartedBatchKeepsToItsWindowAndPassesOverWhatWasNotStarted) {
  constexpr size_t kCount = 40;
  constexpr size_t kAhead = 2;
  WorkPool pool(3);
  // The end of the window once the task about to be awaited is: set before
  // each wait, so that no task may start at or beyond it.
  std::atomic<size_t> window_end{kAhead};
  std::vector<std::atomic<int>> runs(kCount);
  std::vector<std::atomic<int>> outside(kCount);  // started beyond the window
  pool.start(kCount, kAhead, [&](size_t i) {
    if (i >= window_end) ++outside[i];
    ++runs[i];
    if (i == 6) throw std::runtime_error("task 6");
  });
  struct Step {
    size_t task;
    bool awaited;       // wait() gives true
    size_t never_from;  // tasks never_from..task-1 never ran (never_from == task: none)
  };
  const Step steps[] = {
      {0, true, 0},  {1, true, 1},  {5, true, 4},    // 4 was never in the window
      {6, true, 6},  {20, true, 9}, {39, true, 23},
      {39, false, 39}, {3, false, 3}, {40, false, 40},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("task " + std::to_string(s.task));
    if (s.awaited) window_end = s.task + 1 + kAhead;
    bool waited = false;
    std::string thrown;
    try {
      waited = pool.wait(s.task);
    } catch (const std::runtime_error& e) {
      waited = true;
      thrown = e.what();
    }
    EXPECT_EQ(waited, s.awaited);
    EXPECT_EQ(thrown, s.task == 6 ? "task 6" : "");
    if (!s.awaited) continue;
    EXPECT_EQ(runs[s.task], 1);
    for (size_t i = s.never_from; i < s.task; ++i) EXPECT_EQ(runs[i], 0) << "passed over: task " << i;
  }
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_LE(runs[i], 1) << "task " << i;
    EXPECT_EQ(outside[i], 0) << "task " << i;
  }
}

TEST(WorkPool, AThreadThatCannotStartLeavesNoThreadRunning) {
  for (const int32_t failing : {0, 1, 3}) {
    SCOPED_TRACE("thread " + std::to_string(failing) + " cannot start");
    std::atomic<int> alive{0};
    int32_t started = 0;
    const WorkPool::ThreadStart start = [&](std::function<void()> body) {
      if (started == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::thread([&alive, body = std::move(body)] {
        ++alive;
        body();
        --alive;
      });
    };
    EXPECT_THROW(WorkPool(4, start), std::system_error);
    EXPECT_EQ(started, failing);
    EXPECT_EQ(alive, 0);
  }
  // Every thread started: the pool holds them all.
  std::atomic<int> alive{0};
  {
    const WorkPool pool(4, [&](std::function<void()> body) {
      return std::thread([&alive, body = std::move(body)] {
        ++alive;
        body();
        --alive;
      });
    });
    EXPECT_EQ(pool.threads(), 4);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
