// The command line of a run: the input and output names, the level asked
// for, and the switches; what is wrong with it, one line per problem; and
// the usage text that lists every option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/builds.h"

struct CommandLine {
  const char* program = "";
  const char* input = nullptr;
  const char* output = nullptr;  // the input argument itself when none was named
  std::string level;             // the one level asked for: "E1M3", "MAP07", "E1M1BAK"; empty for every level
  int32_t threads = 1;           // -jN; the processors available when not given
  int32_t processors = 1;        // the processors this process may run on (at least 1)
  bool quiet = false;            // -q: no progress characters
  bool statistics = false;       // -s: the table of levels after the run
  std::string stats_file;        // --stats=FILE: the table's tab-separated form goes there; empty for none
  bool all_or_nothing = false;   // --all-or-nothing: nothing is written unless every level is built
  bool prefix = false;           // --prefix: every line of both streams begins with the input's name
  bool help = false;             // -h or --help
  bool version = false;          // --version
  NodeFormat node_format = NodeFormat::kAuto;  // --extended, --compress, --vanilla-only
  bool gl = false;               // --gl or -g: GL nodes after each level built
  std::vector<std::string> errors;  // one line each, without newline: usage errors in the order met
};

// Reads the arguments. Every argument that begins with "-" is an option;
// the others are file names: the first the input, the second the output.
// Of several -e#m#, -mapNN and --level=NAME options the last one holds;
// -e0m0 asks for every level. --extended and --compress (which writes the
// compressed form) force the extended node format, --vanilla-only forbids
// it; the latter with either of the former is a usage error. An option not
// understood, more than two file names, and no
// file name at all (unless -h, --help or --version asks for no run) are
// usage errors, each with its line in `errors`, the names problem last; the
// scan goes on past them.
// REQUIRES: argv[0] to argv[argc - 1] are strings (argv[0] may be null).
CommandLine command_line_parse(int argc, char** argv);

// Prints the usage text on standard output: the synopsis, the lines of
// the input, output and -e#m# arguments, then one line per further option,
// each line indented by the length of the program name.
void command_line_print_usage(const char* program);
