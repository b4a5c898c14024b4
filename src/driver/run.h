// The program's run, callable: what main does, from the arguments to the
// exit status, so that a test or a fuzz target can run the whole program in
// its own process. Everything it prints goes through the console stream.
#pragma once

// Runs the program on `argv` (argv[0] the name it was invoked by) and
// returns its exit status. REQUIRES: argv[argc] is null, as main's is.
int driver_run(int argc, char** argv);
