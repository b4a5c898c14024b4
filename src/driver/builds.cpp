#include "driver/builds.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Records are packed structures without padding: equal bytes, equal records.
template <class Record>
bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Record)) == 0);
}

}  // namespace

LevelBuild level_build(std::span<const LineDef> lines, std::span<const Vertex> vertices, BuildConsole& console,
                       int32_t threads) {
  const auto start = std::chrono::steady_clock::now();
  LevelBuild build;
  NodesOptions options;
  options.threads = std::max<int32_t>(threads, 1);
  build.nodes = nodes_make(lines, vertices, console, options);
  if (build.nodes.ok) build.blockmap = blockmap_make(lines, build.nodes.lumps.vertices, &build.problem);
  build.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return build;
}

BuildPool::BuildPool(std::vector<LevelSource> sources, int threads, bool quiet)
    : sources_(std::move(sources)),
      results_(sources_.size()),
      ahead_(static_cast<size_t>(std::max(threads, 1))),
      quiet_(quiet) {
  const size_t count = std::min(sources_.size(), static_cast<size_t>(std::max(threads, 1)));
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

BuildPool::~BuildPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void BuildPool::work() {
  for (;;) {
    size_t job;
    {
      // Builds run no further ahead of the loop than the window, so that
      // the results waiting to be taken stay few.
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return stopping_ || next_job_ < next_taken_ + ahead_; });
      if (stopping_ || next_job_ >= sources_.size()) return;
      job = next_job_++;
    }
    BuildConsole console(BuildConsole::Target::kCapture, quiet_);
    LevelBuild build = level_build(sources_[job].lines, sources_[job].vertices, console);
    build.console_text = console.take_captured();
    {
      std::lock_guard lock(mutex_);
      results_[job] = std::move(build);
    }
    done_.notify_all();
  }
}

std::optional<LevelBuild> BuildPool::take(const std::vector<LineDef>& lines, const std::vector<Vertex>& vertices) {
  // The sources never change once the pool is made: they are compared
  // without the lock.
  size_t from;
  {
    std::lock_guard lock(mutex_);
    from = next_taken_;
  }
  for (size_t i = from; i < sources_.size(); ++i) {
    if (!same_records(sources_[i].lines, lines) || !same_records(sources_[i].vertices, vertices)) continue;
    std::unique_lock lock(mutex_);
    next_taken_ = i;  // the window moves up to the level asked for, so that it gets built
    room_.notify_all();
    done_.wait(lock, [&] { return results_[i].has_value(); });
    std::optional<LevelBuild> build = std::move(results_[i]);
    results_[i].reset();
    next_taken_ = i + 1;
    room_.notify_all();
    return build;
  }
  return std::nullopt;
}
