// A fixed set of threads that run the numbered tasks of one batch: the
// level pipeline builds its levels on one (a batch in the background, each
// task awaited by its number, no more than a window of tasks ahead of the
// one awaited), and a large node's partition search scores its candidates
// on another (a batch that the calling thread joins and waits out). The
// pool's lock and wake-ups are the only ones either needs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkPool {
 public:
  // How the pool starts one of its threads: std::thread's own way unless a
  // test gives another.
  using ThreadStart = std::function<std::thread(std::function<void()> body)>;

  // Starts `threads` threads, by `start` or else by the process's default
  // way. Throws std::system_error, with no thread of the pool left running,
  // when one cannot be started.
  // REQUIRES: threads >= 0.
  explicit WorkPool(int32_t threads, const ThreadStart& start = {});

  // Sets the way the pools of the whole process that are given none start
  // their threads (empty: std::thread's own), so that a test can make a
  // whole run meet threads that cannot be started.
  // REQUIRES: no pool is being made meanwhile.
  static void set_default_start(ThreadStart start);
  // Runs no task that has not started; waits for those under way.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  int32_t threads() const { return static_cast<int32_t>(threads_.size()); }

  // A new batch ends the one before: it begins once no task of that one
  // runs any more, and that one's tasks not yet started never run.

  // Runs task(i) once for every i below `count`, on the pool's threads and
  // the calling one, and returns when all have run. When tasks throw, the
  // exception of the lowest such i is thrown again here, after all ran.
  // REQUIRES: not called from a task of this pool.
  void run(size_t count, const std::function<void(size_t)>& task);

  // Begins a batch in the background: task(i) for i below `count`, started
  // in the order of i on the pool's threads, task i only once i is below
  // `ahead` plus the number after the one last awaited (0 before any).
  // REQUIRES: threads() >= 1; ahead >= 1; not called from a task of this
  // pool.
  void start(size_t count, size_t ahead, std::function<void(size_t)> task);
  // Waits until task i of the started batch has run, moving the window up
  // to it first; tasks before i that have not started by then never run.
  // Returns false, at once, for a task at or before one awaited already, or
  // beyond the batch. An exception the task threw is thrown again here.
  bool wait(size_t i);

 private:
  void work();
  void stop();
  // Ends the batch before, once none of its tasks runs, and sets up one of
  // `count` tasks. REQUIRES: the lock is held.
  void begin(std::unique_lock<std::mutex>& lock, size_t count);
  // Runs task i outside the lock and records that it ran. REQUIRES: the
  // lock is held; task i has not started.
  void run_one(std::unique_lock<std::mutex>& lock, size_t i);
  size_t startable() const { return count_ < limit_ ? count_ : limit_; }

  std::mutex mutex_;
  std::condition_variable wake_;  // a task may start, or the pool stops
  std::condition_variable done_;  // a task has run
  std::function<void(size_t)> task_;  // the batch's task; unchanged while any of its tasks runs
  size_t count_ = 0;     // tasks in the batch
  size_t next_ = 0;      // the next task to start
  size_t limit_ = 0;     // tasks below this may start
  size_t ahead_ = 0;     // the window of a started batch
  size_t awaited_ = 0;   // a started batch: tasks below this are awaited or passed over
  size_t finished_ = 0;  // tasks of the batch run so far
  size_t running_ = 0;   // tasks under way, of this batch or the one before
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t awaiting_ = kNone;  // the task wait() waits for, if any
  std::vector<uint8_t> ran_;                 // per task: it has run
  std::vector<std::exception_ptr> errors_;   // per task: what it threw
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
