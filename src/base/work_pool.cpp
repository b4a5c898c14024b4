#include "base/work_pool.h"

#include <algorithm>
#include <utility>

namespace {

WorkPool::ThreadStart& default_start() {
  static WorkPool::ThreadStart start;
  return start;
}

}  // namespace

void WorkPool::set_default_start(ThreadStart start) { default_start() = std::move(start); }

WorkPool::WorkPool(int32_t threads, const ThreadStart& given) {
  const ThreadStart& start = given ? given : default_start();
  // Room first: a thread once started is always held, so it can be joined.
  threads_.reserve(static_cast<size_t>(std::max(threads, 0)));
  try {
    for (int32_t k = 0; k < threads; ++k) {
      std::function<void()> body = [this] { work(); };
      threads_.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
    }
  } catch (...) {
    stop();
    throw;
  }
}

WorkPool::~WorkPool() { stop(); }

void WorkPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || next_ < startable(); });
    if (stopping_) return;
    run_one(lock, next_++);
  }
}

void WorkPool::run_one(std::unique_lock<std::mutex>& lock, size_t i) {
  ++running_;
  lock.unlock();
  std::exception_ptr error;
  try {
    task_(i);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  --running_;
  ran_[i] = 1;
  errors_[i] = std::move(error);
  ++finished_;
  // Only a waiter whose wait may end is woken: the one awaiting this task,
  // or the batch's end (which a new batch, too, waits for).
  if (i == awaiting_ || finished_ == count_ || running_ == 0) done_.notify_all();
}

void WorkPool::begin(std::unique_lock<std::mutex>& lock, size_t count) {
  // The tasks of the batch before that have not started never will; those
  // under way still use its task.
  count_ = 0;
  done_.wait(lock, [this] { return running_ == 0; });
  count_ = count;
  next_ = 0;
  awaited_ = 0;
  finished_ = 0;
  ran_.assign(count, 0);
  errors_.assign(count, nullptr);
}

void WorkPool::run(size_t count, const std::function<void(size_t)>& task) {
  std::unique_lock lock(mutex_);
  begin(lock, count);
  task_ = std::cref(task);
  limit_ = count;
  ahead_ = 0;
  lock.unlock();
  wake_.notify_all();
  lock.lock();
  while (next_ < count_) run_one(lock, next_++);  // the calling thread takes its share
  done_.wait(lock, [this] { return finished_ == count_; });
  count_ = 0;
  limit_ = 0;
  task_ = nullptr;
  for (std::exception_ptr& error : errors_) {
    if (error) {
      const std::exception_ptr first = std::move(error);
      lock.unlock();
      std::rethrow_exception(first);
    }
  }
}

void WorkPool::start(size_t count, size_t ahead, std::function<void(size_t)> task) {
  std::unique_lock lock(mutex_);
  begin(lock, count);
  task_ = std::move(task);
  ahead_ = ahead;
  limit_ = ahead;
  lock.unlock();
  wake_.notify_all();
}

bool WorkPool::wait(size_t i) {
  std::unique_lock lock(mutex_);
  if (i >= count_ || i < awaited_) return false;
  next_ = std::max(next_, i);  // the tasks before i that have not started are passed over
  limit_ = std::max(limit_, i + ahead_);
  wake_.notify_all();
  awaiting_ = i;
  done_.wait(lock, [this, i] { return ran_[i] != 0; });
  awaiting_ = kNone;
  awaited_ = i + 1;
  limit_ = std::max(limit_, i + 1 + ahead_);
  wake_.notify_all();
  if (errors_[i]) {
    const std::exception_ptr error = std::move(errors_[i]);
    lock.unlock();
    std::rethrow_exception(error);
  }
  return true;
}
