#include "driver/builds.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// The records today's builders read, from what a build reads: the vertices,
// and each line's two ends and whether it has a left side.
std::vector<LineDef> build_lines(const BuildInput& input) {
  std::vector<LineDef> lines(input.lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const BuildLine& line = input.lines[i];
    lines[i] = LineDef{static_cast<int16_t>(line.v1), static_cast<int16_t>(line.v2), 0, 0, 0, 0,
                       static_cast<int16_t>(line.two_sided ? 0 : -1)};
  }
  return lines;
}

std::vector<Vertex> build_vertices(const BuildInput& input) {
  std::vector<Vertex> vertices(input.vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    vertices[i] = Vertex{static_cast<int16_t>(input.vertices[i].x), static_cast<int16_t>(input.vertices[i].y)};
  }
  return vertices;
}

}  // namespace

LevelBuild level_build(const BuildInput& input, BuildConsole& console, int32_t threads) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<LineDef> lines = build_lines(input);
  const std::vector<Vertex> vertices = build_vertices(input);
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
      taken_(count, false),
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
      if (stopping_ || next_job_ >= count_) return;
      job = next_job_++;
    }
    BuildConsole console(BuildConsole::Target::kCapture, quiet_);
    LevelBuild build = level_build(read_(job), console);
    build.console_text = console.take_captured();
    {
      std::lock_guard lock(mutex_);
      results_[job] = std::move(build);
    }
    done_.notify_all();
  }
}

std::optional<LevelBuild> BuildPool::take(size_t index) {
  std::unique_lock lock(mutex_);
  if (index >= count_ || taken_[index]) return std::nullopt;
  // The window moves up to the level asked for, so that it gets built.
  next_taken_ = std::max(next_taken_, index);
  room_.notify_all();
  done_.wait(lock, [&] { return results_[index].has_value(); });
  std::optional<LevelBuild> build = std::move(results_[index]);
  results_[index].reset();
  taken_[index] = true;
  next_taken_ = std::max(next_taken_, index + 1);
  room_.notify_all();
  return build;
}
