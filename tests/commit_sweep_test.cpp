// Every file system operation of a commit made to fail in turn, and short
// and interrupted transfers, through each seam this platform builds: on
// Linux its own (with unnamed files, and as on a file system without them)
// and the seam of the other POSIX systems; on Windows the Windows one.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io_seam.h"
#include "file/commit.h"
#include "support/commit_scene.h"
#include "support/io_faults.h"
#include "support/temp_dir.h"

namespace {

// One seam, and what its commits do.
struct Seam {
  const char* name;
  IoSeam& (*seam)();
  bool no_tmpfile;        // it is driven as on a file system without unnamed files
  bool unnamed;           // its commits make the new file unnamed first
  bool attributes;        // it copies extended attributes (and so the ACL)
  bool flags;             // it reads inode flags (and so sets them)
  bool no_copy = false;   // it is driven as between file systems that the system does not copy between
};

const Seam kSeams[] = {
#if defined(_WIN32)
    {"Windows", io_windows, false, false, false, false},
#else
#if defined(__linux__)
    {"LinuxUnnamedFile", io_linux, false, true, true, true},
    {"LinuxNamedTemporaryFile", io_linux, true, false, true, true, true},
#endif
    {"OtherPosix", io_posix, false, false, false, false},
#endif
};

void PrintTo(const Seam& seam, std::ostream* out) { *out << seam.name; }

class CommitSweep : public testing::TestWithParam<Seam> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_FALSE(scene_versions().new_wad.empty());
    ASSERT_FALSE(scene_versions().new_patch.empty());
  }

  // Puts the fault injector over this row's seam.
  void over_seam(IoFaults& io) const {
    io.set_under(GetParam().seam());
    io.set_no_tmpfile(GetParam().no_tmpfile);
    io.set_no_copy(GetParam().no_copy);
  }

  TempDir dir_;
};

// The operations whose failure a commit rides over, and how. Every other
// failure fails the commit.
struct RiddenOver {
  const char* call;
  bool warns;  // one warning says what was not done
};
const RiddenOver kRiddenOver[] = {
    {"set_owner", true},   // the owner is not kept; nothing else changes
    {"get_flags", true},   // the inode flags are not kept
    {"set_flags", true},
    {"resolve", false},    // the path is followed link by link instead (and it is no link here)
    {"read_link", false},  // the path is taken as no link (it is none here)
    {"link_stat", false},  // the name given is taken as no link (it is none here)
};
// The close of a handle only read from: the target's, opened to read its
// flags and attributes, or a file the new one copies from.
const RiddenOver kSourceClosed = {"close", false};

const RiddenOver* ridden_over(const IoFaults::Call& call, const Scene& scene) {
  if (call.name == "close" && (call.file == scene.target() || call.file == scene.input())) return &kSourceClosed;
  for (const RiddenOver& r : kRiddenOver) {
    if (call.name == r.call) return &r;
  }
  return nullptr;
}

// Every operation of every commit fails in turn. Up to the point of no
// return the target is exactly as before and nothing is beside it; after
// it, the failure is still reported, and the new file is the target (or,
// for a linked target, waits complete beside it under the name the message
// gives). Between them the cases reach every operation a commit makes
// through the seam.
TEST_P(CommitSweep, EveryCallFailsInTurn) {
  const Seam& seam = GetParam();
  int64_t injected = 0;
  std::string counts;
  std::set<std::string> reached;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scene scene(c, dir_.path(), seam.attributes);
    scene.lay_out();
    IoFaults dry;
    over_seam(dry);
    CommitReport report;
    FileIdentity expected = scene.identity();
    ASSERT_TRUE(file_commit(scene.target(), scene.new_image(), &report, dry, &expected)) << report.error;
    EXPECT_TRUE(report.warnings.empty());
    scene.expect_new();
    const int64_t point = scene_last_untouched_call(dry, scene.linked());
    ASSERT_GT(point, 0) << scene_trace(dry);
    if (c.pieces) {  // a failure can come between two pieces of one file
      const auto writes = std::count_if(dry.calls().begin(), dry.calls().end(), [](const IoFaults::Call& call) {
        return call.name == "write" || call.name == "write_at" || call.name == "copy_range";
      });
      EXPECT_GE(writes, scene.linked() ? 6 : 3) << scene_trace(dry);
    }
    counts += std::string(counts.empty() ? "" : "; ") + c.name + ": " + std::to_string(dry.count());

    for (int64_t n = 1; n <= dry.count(); ++n) {
      scene.lay_out();
      expected = scene.identity();
      IoFaults io(n, IoFaults::Action::kFail, EIO);
      over_seam(io);
      const bool committed = file_commit(scene.target(), scene.new_image(), &report, io, &expected);
      SCOPED_TRACE(scene_trace(io));
      ASSERT_TRUE(io.faulted());
      ++injected;
      for (const IoFaults::Call& call : io.calls()) reached.insert(call.name);
      const RiddenOver* ridden = ridden_over(dry.calls()[static_cast<size_t>(n - 1)], scene);
      if (ridden != nullptr) {
        EXPECT_TRUE(committed) << report.error;
        if (ridden->warns) {
          ASSERT_EQ(report.warnings.size(), 1u);
          EXPECT_NE(report.warnings[0].find("cannot keep"), std::string::npos) << report.warnings[0];
        } else {
          EXPECT_TRUE(report.warnings.empty());
        }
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
  std::set<std::string> every = {"resolve",   "read_link", "path_stat", "link_stat", "creation_mask",
                                 "open",      "open_in",   "set_owner", "file_stat", "set_mode",
                                 "write_at",  "sync",      "reserve",   "truncate",  "close",
                                 "rename_in", "remove_in", "get_flags", "list_attributes", "remove_attribute",
                                 "read_at"};
  if (!seam.no_copy) every.insert("copy_range");
  if (seam.flags) every.insert("set_flags");
  if (seam.attributes && scene_attributes_here()) every.insert({"get_attribute", "set_attribute"});
  if (seam.no_tmpfile) {
    every.insert("create_in");
  } else if (seam.unnamed) {
    every.insert({"create_unnamed", "name_in"});
  } else {
    every.insert({"create_unnamed", "create_in"});  // asked for an unnamed file, refused, then named
  }
  EXPECT_EQ(reached, every);
  std::printf("[ faults   ] %s: %lld faults injected (%s)\n", seam.name, static_cast<long long>(injected),
              counts.c_str());
}

// Short and interrupted transfers (writes, reads, copies) are resumed: the
// commit still succeeds.
TEST_P(CommitSweep, ShortAndInterruptedWritesAreResumed) {
  int64_t resumed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Scene scene(c, dir_.path(), GetParam().attributes);
    scene.lay_out();
    IoFaults dry;
    over_seam(dry);
    CommitReport report;
    ASSERT_TRUE(file_commit(scene.target(), scene.new_image(), &report, dry)) << report.error;
    for (int64_t n = 1; n <= dry.count(); ++n) {
      const std::string& name = dry.calls()[static_cast<size_t>(n - 1)].name;
      if (name != "write" && name != "write_at" && name != "read_at" && name != "copy_range") continue;
      for (const IoFaults::Action action : {IoFaults::Action::kShort, IoFaults::Action::kFail}) {
        scene.lay_out();
        IoFaults io(n, action, EINTR);
        over_seam(io);
        EXPECT_TRUE(file_commit(scene.target(), scene.new_image(), &report, io)) << report.error << scene_trace(io);
        EXPECT_TRUE(io.faulted());
        scene.expect_new();
        ++resumed;
      }
    }
  }
  std::printf("[ resumed  ] %s: %lld short or interrupted writes\n", GetParam().name, static_cast<long long>(resumed));
}

INSTANTIATE_TEST_SUITE_P(Commit, CommitSweep, testing::ValuesIn(kSeams),
                         [](const testing::TestParamInfo<Seam>& info) { return std::string(info.param.name); });

}  // namespace
