// Running the built program as a user does: its arguments, its two output
// streams kept apart, and its exit status.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // the exit status, 128 + the signal when one ended it, -1 when it did not start
};

// Runs the program with argv[0] "tolvabsp" and then `args`, in the folder
// `dir` (the test's own folder when empty), and waits for it to end.
ProgramRun program_run(const std::vector<std::string>& args, const std::string& dir = "");

// The same for another program of the build, at `path`, with argv[0] `name`.
ProgramRun program_run_other(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                             const std::string& dir = "");
