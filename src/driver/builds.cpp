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

// The records the node builder reads, from the build input.
void records_of(const BuildInput& input, std::vector<LineDef>* lines, std::vector<Vertex>* vertices) {
  for (const BuildVertex& v : input.vertices)
    vertices->push_back(Vertex{static_cast<int16_t>(v.x), static_cast<int16_t>(v.y)});
  for (const BuildLine& l : input.lines)
    lines->push_back(LineDef{static_cast<int16_t>(l.v1), static_cast<int16_t>(l.v2), 0, 0, 0, 0,
                             static_cast<int16_t>(l.two_sided ? 0 : -1)});
}

}  // namespace

LevelBuild driver_build_level(const BuildInput& input, BuildConsole& console, int32_t threads) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<LineDef> lines;
  std::vector<Vertex> vertices;
  records_of(input, &lines, &vertices);
  LevelBuild build;
  NodesOptions options;
  options.threads = std::max<int32_t>(threads, 1);
  build.nodes = nodes_make(lines, vertices, console, options);
  if (build.nodes.ok) build.blockmap = blockmap_make(lines, build.nodes.lumps.vertices, &build.problem);
  build.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return build;
}

BuildPool::BuildPool(size_t count, std::function<BuildInput(size_t)> read, int threads, bool quiet)
    : count_(count),
      read_(std::move(read)),
      results_(count),
      ahead_(static_cast<size_t>(std::max(threads, 1))),
      quiet_(quiet) {
  const size_t workers = std::min(count_, static_cast<size_t>(std::max(threads, 1)));
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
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
      next_job_ = std::max(next_job_, next_taken_);  // the loop has passed the levels before
      if (stopping_ || next_job_ >= count_) return;
      job = next_job_++;
    }
    BuildConsole console(BuildConsole::Target::kCapture, quiet_);
    LevelBuild build = driver_build_level(read_(job), console);
    build.console_text = console.take_captured();
    {
      std::lock_guard lock(mutex_);
      if (job >= next_taken_) results_[job] = std::move(build);  // else the loop has passed it
    }
    done_.notify_all();
  }
}

std::optional<LevelBuild> BuildPool::take(size_t index) {
  std::unique_lock lock(mutex_);
  if (index >= count_ || index < next_taken_) return std::nullopt;
  for (size_t passed = next_taken_; passed < index; ++passed) results_[passed].reset();
  next_taken_ = index;  // the window moves up to the level asked for, so that it gets built
  room_.notify_all();
  done_.wait(lock, [&] { return results_[index].has_value(); });
  std::optional<LevelBuild> build = std::move(results_[index]);
  results_[index].reset();
  next_taken_ = index + 1;
  room_.notify_all();
  return build;
}

std::optional<size_t> driver_find_source(std::span<const LevelSource> sources, size_t from,
                                         const std::vector<LineDef>& lines, const std::vector<Vertex>& vertices) {
  for (size_t i = from; i < sources.size(); ++i)
    if (same_records(sources[i].lines, lines) && same_records(sources[i].vertices, vertices)) return i;
  return std::nullopt;
}
