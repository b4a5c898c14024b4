/*
 * Sets up a small directory for a test that replaces one file's contents, and checks what the
 * directory holds afterwards. A Scene takes its old and new bytes from scene_versions, which runs
 * the program once and keeps the results, and builds the image to be committed from them. lay_out
 * puts the directory back to its state before a commit; the constructor calls it only for cases
 * that copy from the file, so the others need a call before the commit. The expect_ methods then
 * compare names, bytes, links and attributes with what the case predicts.
 */
#include "support/commit_scene.h"

#if !defined(_WIN32)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "file/load.h"
#include "levelgen.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// A file that can't be opened gives empty bytes, the same as an empty file, so a comparison can't
// tell the two apart.
Bytes scene_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void scene_write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Names scene_listing(const fs::path& dir) {
  Names names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order; the expected name lists are compared element by element,
  // so they rely on this sort.
  std::sort(names.begin(), names.end());
  return names;
}

const Versions& scene_versions() {
  static const Versions v = [] {
    Versions made;
    const TempDir dir;
    made.old_wad = scene_read_file(fs::path(TOLVABSP_SOURCE_DIR) / "examples" / "sample.wad");
    scene_write_file(dir.file("sample.wad"), made.old_wad);
    // The program rewrites the copy in the temporary directory, which leaves the sample in the
    // source tree as it was. If the run fails, new_wad stays empty.
    if (program_run({"sample.wad"}, dir.path().string()).status == 0) made.new_wad = scene_read_file(dir.file("sample.wad"));
    const std::string text = levelgen_patch(levelgen_make(13, 60));
    made.old_patch.assign(text.begin(), text.end());
    scene_write_file(dir.file("level.txt"), made.old_patch);
    if (program_run({"level.txt"}, dir.path().string()).status == 0) made.new_patch = scene_read_file(dir.file("level.txt"));
    return made;
  }();
  return v;
}

// The flags after the kind are shorter, pieces and from_file, in that order. The constructor tests
// from_file first, so pieces has no effect in a row that sets both.
const std::vector<Case> kCases = {
    {"in place", Case::kInPlace, false, false},
    {"in place, the new file shorter", Case::kInPlace, true, false},
    {"in place, an image of many pieces", Case::kInPlace, false, true},
    {"separate output, a new file", Case::kSeparateNew, false, false},
    {"separate output over another file", Case::kSeparateOver, false, false},
    {"hard-linked target", Case::kLinked, false, false},
    {"hard-linked target, the new file shorter", Case::kLinked, true, false},
    {"hard-linked target, an image of many pieces", Case::kLinked, false, true},
    {"patch file in place", Case::kPatch, false, false},
    {"in place, lumps copied from the old file", Case::kInPlace, false, false, true},
    {"separate output, lumps copied from the input", Case::kSeparateNew, false, false, true},
    {"hard-linked target, lumps copied from the old file", Case::kLinked, false, false, true},
};

std::string scene_attribute(const std::string& path, const char* name) {
#if defined(_WIN32)
  (void)path;
  (void)name;
  return std::string();
#else
  char value[256];
  // A value longer than the buffer makes the call fail, so it reads as empty, just like an absent
  // attribute.
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
#endif
}

bool scene_attributes_here() {
#if defined(_WIN32)
  return false;
#else
  // Probed once per process with a real write, since support depends on the file system that holds
  // the temporary directory. The static also keeps the skip notice to a single line.
  static const bool here = [] {
    const TempDir probe;
    const fs::path file = probe.file("f");
    scene_write_file(file, {1});
    const bool ok = ::setxattr(file.c_str(), kAttribute, "x", 1, 0) == 0;
    if (!ok) std::printf("[ skipped  ] %s keeps no user.* attributes: %s\n", probe.path().c_str(), std::strerror(errno));
    return ok;
  }();
  return here;
#endif
}

namespace {

// The new WAD grown the way a run grows it: pieces of its chunks moved
// over it, and a gap zero-filled, long enough that the commit writes some
// pieces as they are and gathers the others.
FileImage pieced(const Bytes& start) {
  FileImage image("pieces", start);
  Bytes run(40000);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 7 + 3);
  // With a start of S bytes, the run fills S+300000 to S+340000. The copy below then takes its
  // second half, from S+320000, and lays it over bytes 100 to 20099.
  image.seek(image.size() + 300000);
  image.write(run.data(), run.size());
  image.seek(100);
  image.copy_from(image, image.size() - 20000, 20000);
  return image;
}

}  // namespace

Scene::Scene(const Case& c, const fs::path& dir, bool keeps_attributes)
    : case_(c), dir_(dir), keeps_attributes_(keeps_attributes) {
  const Versions& v = scene_versions();
  const bool patch = c.kind == Case::kPatch;
  old_ = patch ? v.old_patch : v.old_wad;
  new_ = patch ? v.new_patch : v.new_wad;
  // Turns the program's growth around: its output becomes the old file and its input the new one.
  // This gives a shorter new file only as long as the output is the longer of the two.
  if (c.shorter) std::swap(old_, new_);
  if (c.from_file) {
    // Long enough that the commit copies most of it as a range of the file.
    const Bytes more = fixture_pattern(100000, 11);
    // Must come before lay_out, which writes old_ to disk and then opens that file to build the
    // image.
    old_.insert(old_.end(), more.begin(), more.end());
    lay_out();
  } else {
    image_ = c.pieces ? pieced(new_) : FileImage(target(), new_);
  }
  // Taken from the finished image, so the expected bytes include whatever the pieces or the copied
  // ranges added.
  new_ = image_.bytes();
}

FileImage Scene::image_from_file() const {
  const std::string from = case_.kind == Case::kSeparateNew ? input() : target();
  FileImage old;
  IoStat facts {};
  std::string error;
  // A fatal assertion can't be used here, because it returns without a value and this method
  // returns an image.
  EXPECT_TRUE(file_open_image(from, &old, &facts, &error)) << error;
  // The old file, a stretch of it overwritten, and the new bytes after it.
  FileImage image(target(), {});
  image.copy_from(old, 0, static_cast<size_t>(old.size()));
  const Bytes& rewrite = scene_versions().new_wad;
  image.write(rewrite.data(), rewrite.size());
  // Bytes 100 to 149 lie inside the copied stretch, as the old file has at least 100000 bytes, so
  // the overwrite splits that copied range.
  image.seek(100);
  const Bytes patch = fixture_pattern(50, 3);
  image.write(patch.data(), patch.size());
  return image;
}

// A separate new output has no target before the commit, so there is nothing to carry an
// attribute.
bool Scene::attributes_laid() const { return case_.kind != Case::kSeparateNew && scene_attributes_here(); }

void Scene::lay_out() const {
  // The image of the last lay-out lets its file go first: Windows removes
  // an open file only once its last handle is closed.
  if (case_.from_file) image_ = FileImage();
  // Removes whatever the directory holds, so it must belong to the scene alone.
  for (const std::string& name : scene_listing(dir_)) fs::remove(dir_ / name);
  switch (case_.kind) {
    case Case::kSeparateNew:
      scene_write_file(dir_ / kInput, old_);
      break;
    case Case::kSeparateOver:
      scene_write_file(dir_ / kInput, new_);
      scene_write_file(dir_ / kTarget, old_);
      break;
    case Case::kLinked:
      scene_write_file(dir_ / kTarget, old_);
      fs::create_hard_link(dir_ / kTarget, dir_ / kOtherLink);
      break;
    default:
      scene_write_file(dir_ / kTarget, old_);
  }
#if !defined(_WIN32)
  if (attributes_laid()) {
    ASSERT_EQ(::setxattr(target().c_str(), kAttribute, kAttributeValue, std::strlen(kAttributeValue), 0), 0);
  }
#endif
  // Comes last because the image is read from the file just written; an earlier image would refer
  // to the one removed above.
  if (case_.from_file) image_ = image_from_file();
}

// Each list must be in sorted order, since it is compared directly with scene_listing.
Names Scene::names_before() const {
  switch (case_.kind) {
    case Case::kSeparateNew:
      return {kInput};
    case Case::kSeparateOver:
      return {kInput, kTarget};
    case Case::kLinked:
      return {kTarget, kOtherLink};
    default:
      return {kTarget};
  }
}

Names Scene::names_after() const {
  Names names = names_before();
  if (case_.kind == Case::kSeparateNew) names = {kInput, kTarget};
  return names;
}

FileIdentity Scene::identity() const {
  // A target that doesn't exist yet gives a default identity instead of a failure.
  IoStat st {};
  return io_system().path_stat(target().c_str(), &st) == 0 ? FileIdentity::of(st) : FileIdentity();
}

void Scene::expect_untouched() const {
  EXPECT_EQ(scene_listing(dir_), names_before());
  if (case_.kind != Case::kSeparateNew) {
    EXPECT_EQ(scene_read_file(target()), old_);
  }
  if (linked()) {
    EXPECT_TRUE(fs::equivalent(target(), dir_ / kOtherLink));  // still one file under both names
  }
  expect_input_kept();
}

void Scene::expect_new() const {
  EXPECT_EQ(scene_listing(dir_), names_after());
  EXPECT_EQ(scene_read_file(target()), new_);
  if (attributes_laid()) {
    // The new file took the old one's, where the seam copies them; else it has none.
    EXPECT_EQ(scene_attribute(target(), kAttribute), keeps_attributes_ || linked() ? kAttributeValue : "");
  }
  if (linked()) {
    EXPECT_EQ(scene_read_file(dir_ / kOtherLink), new_);  // one inode, both names
  }
  expect_input_kept();
}

// An error may come after the new file is already in place; an empty kept means that, and the full
// checks of expect_new apply. Otherwise the target's own bytes go unchecked, as they may be half
// written.
void Scene::expect_reported_after(const CommitReport& report) const {
  EXPECT_NE(report.error.find(target()), std::string::npos) << report.error;
  if (report.kept.empty()) {
    expect_new();
    return;
  }
  // A linked target part way: the complete new file waits beside it, and the message says where.
  ASSERT_TRUE(linked());
  EXPECT_EQ(report.kept, kept());
  EXPECT_NE(report.error.find(kept()), std::string::npos) << report.error;
  EXPECT_EQ(scene_read_file(kept()), new_);
  Names names = names_before();
  names.push_back(fs::path(kept()).filename().string());
  // The kept file's name can sort before the others, so the list needs sorting again.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(scene_listing(dir_), names);
}

void Scene::expect_input_kept() const {
  if (case_.kind == Case::kSeparateNew) {
    EXPECT_EQ(scene_read_file(dir_ / kInput), old_);
  }
  if (case_.kind == Case::kSeparateOver) {
    EXPECT_EQ(scene_read_file(dir_ / kInput), new_);
  }
}

// Finds the first call that would change the target, counted from 1: if the third call is the
// first rename_in onto it, the result is 3. A linked target is changed by writes instead, because
// a rename would detach it from its other name. Zero means no such call was made.
int64_t scene_last_untouched_call(const IoFaults& dry, bool linked) {
  const std::vector<IoFaults::Call>& calls = dry.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    const IoFaults::Call& c = calls[i];
    const bool into_target = c.file == kTarget;
    if (!linked && c.name == "rename_in" && into_target) return static_cast<int64_t>(i + 1);
    if (linked && (c.name == "write" || c.name == "write_at") && into_target) return static_cast<int64_t>(i + 1);
  }
  return 0;
}

std::string scene_trace(const IoFaults& io) {
  std::string text;
  for (const IoFaults::Call& c : io.calls()) {
    // A faulted write on file f shows as "write(f)! ", with a space after each call.
    text += c.name + "(" + c.file + ")" + (c.faulted ? "!" : "") + " ";
  }
  return text;
}
