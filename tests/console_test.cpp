// The console stream: standard output buffered, standard error after what
// standard output holds, the capture the tests use, and a build's sink.

#include "base/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Points standard output and standard error at one file while alive, as a
// terminal or `2>&1` joins them.
class JoinedStreams {
 public:
  explicit JoinedStreams(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
      ::dup2(::fileno(file), STDOUT_FILENO);
      ::dup2(::fileno(file), STDERR_FILENO);
      std::fclose(file);
    }
  }
  ~JoinedStreams() {
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
  }
  JoinedStreams(const JoinedStreams&) = delete;
  JoinedStreams& operator=(const JoinedStreams&) = delete;

 private:
  int saved_out_;
  int saved_err_;
};

// An error line comes after the output printed before it, though that
// output was still in the buffer; one written while a line of output is
// pending waits for that line's end, so that each stands on its own line.
TEST(Console, ErrorsFollowTheOutputBeforeThem) {
  TempDir dir;
  console_flush();
  {
    JoinedStreams joined(dir.file("both").string());
    console_puts("Reading WAD file a.wad...");
    console_error("a.wad: entry %d is not a level\n", 11);
    console_puts("done\n");
    console_error("a.wad: a line of its own\n");
    console_flush();
  }
  EXPECT_EQ(dir.read_text("both"),
            "Reading WAD file a.wad...done\na.wad: entry 11 is not a level\na.wad: a line of its own\n");
}

// Standard output that is not a terminal (a file here, as a pipe) is
// written only at a flush or once a whole mebibyte is held, however much
// comes between: a build's progress characters leave in one write. (A
// terminal is also written every tenth of a second, so that the spinner is
// seen turning.)
TEST(Console, OutputToAFileWaitsForTheFlush) {
  TempDir dir;
  console_flush();
  const std::string block(4096, '\b');
  {
    JoinedStreams joined(dir.file("out").string());
    console_flush();  // the console looks at the stream again
    for (int k = 0; k < 64; ++k) console_write(block.data(), block.size());  // 256 KiB, past the terminal's 64
    EXPECT_EQ(dir.read_text("out"), "");
    console_flush();
    EXPECT_EQ(dir.read_text("out").size(), 64 * block.size());
    for (int k = 0; k < 300; ++k) console_write(block.data(), block.size());  // past a mebibyte
    EXPECT_EQ(dir.read_text("out").size(), 64 * block.size() + 256 * block.size());
    console_flush();
  }
  EXPECT_EQ(dir.read_text("out").size(), 364 * block.size());
}

// The same order in the capture the tests use, step by step: output ('o')
// and error ('e') text, and the end of the run ('x').
TEST(Console, CaptureKeepsBothStreamsInOrder) {
  struct Step {
    char stream;
    const char* text;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string captured;
  };
  const std::vector<Case> cases = {
      {"a note at the start of a line goes at once", {{'o', "done\n"}, {'e', "note\n"}, {'o', "next\n"}},
       "done\nnote\nnext\n"},
      {"a note in a line waits for its end", {{'o', "3 nodes, "}, {'e', "warning\n"}, {'o', "done\n"}},
       "3 nodes, done\nwarning\n"},
      {"the line may end in the middle of a write",
       {{'o', "Reading..."}, {'e', "a\n"}, {'e', "b\n"}, {'o', "spin\b"}, {'o', "done\nBuilding..."}, {'o', "x\n"}},
       "Reading...spin\bdone\na\nb\nBuilding...x\n"},
      {"the end of the run lets a held note go",
       {{'o', "Writing..."}, {'e', "note\n"}, {'x', ""}, {'o', "more\n"}}, "Writing...note\nmore\n"},
      {"a note after the held ones waits with them",
       {{'o', "Reading..."}, {'e', "a\n"}, {'o', "done\n"}, {'o', "Building..."}, {'e', "b\n"}, {'o', "ok\n"}},
       "Reading...done\na\nBuilding...ok\nb\n"},
  };
  for (const Case& c : cases) {
    console_capture_begin();
    for (const Step& step : c.steps) {
      if (step.stream == 'o') console_puts(step.text);
      if (step.stream == 'e') console_error("%s", step.text);
      if (step.stream == 'x') console_end();
    }
    EXPECT_EQ(console_capture_end(), c.captured) << c.what;
  }
}

// A build's sink: the console or a capture; a quiet one drops only the
// progress characters.
TEST(Console, BuildSinksKeepTextAndDropProgressWhenQuiet) {
  struct Case {
    BuildConsole::Target target;
    bool quiet;
    std::string on_console;
    std::string captured;
  };
  const Case cases[] = {
      {BuildConsole::Target::kConsole, false, "4 sides ==>  \\\b*\b\b1 nodes\n", ""},
      {BuildConsole::Target::kConsole, true, "4 sides ==>  1 nodes\n", ""},
      {BuildConsole::Target::kCapture, false, "", "4 sides ==>  \\\b*\b\b1 nodes\n"},
      {BuildConsole::Target::kCapture, true, "", "4 sides ==>  1 nodes\n"},
  };
  for (const Case& c : cases) {
    console_capture_begin();
    BuildConsole sink(c.target, c.quiet);
    sink.textf("%d sides ==>  ", 4);
    sink.progress("\\\b", 2);
    sink.progress("*\b\b", 3);
    sink.text("1 nodes\n");
    sink.flush();
    EXPECT_EQ(sink.quiet(), c.quiet);
    EXPECT_EQ(sink.take_captured(), c.captured);
    EXPECT_EQ(console_capture_end(), c.on_console);
  }
}

}  // namespace
