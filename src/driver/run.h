// The program's run, callable: what main does, from the arguments to the
// exit status, so that a test or a fuzz target can run the whole program in
// its own process. Everything it prints goes through the console stream.
#pragma once

#include "wad/level.h"
#include "wad/output.h"

// Runs the program on `argv` (argv[0] the name it was invoked by) and
// returns its exit status. REQUIRES: argv[argc] is null, as main's is.
int driver_run(int argc, char** argv);

// True when a run of `input` writes its result over the input: `output` is
// the input argument itself (no output was named) or names the input file
// by whatever path or link. The run decides this once, here.
bool driver_rewrites_input(const char* input, const char* output);

// Where a run's levels go: a patch input writes a patch file; a WAD is
// rewritten in place when the run rewrites its input, and written to a
// separate WAD otherwise. REQUIRES: input_kind is kWad or kPatch.
LevelOutput::Kind driver_output_kind(InputKind input_kind, bool rewrites_input);
