/*
 * Turns the argument list into one CommandLine value, and prints the usage text.
 * command_line_parse sorts each argument into a file name or an option, handing level names and
 * thread counts to small functions that check the whole shape before they store anything. An
 * option that fails becomes a message from option_error and parsing goes on, so one run can report
 * several mistakes. What depends on more than one argument, namely the thread default, the node
 * format and the file names, is settled after the loop.
 */
#include "driver/command_line.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/console.h"
#include "base/system.h"

namespace {

// Compares the character directly, so a negative char needs no cast, as it would with
// std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-e#m#", exactly: one digit each. Stores the level name, or nothing for
// -e0m0 (every level). Other zeros keep their meaning: E1M0 is looked for
// as written.
bool take_episode_option(std::string_view arg, std::string* level) {
  // The length is tested first, which keeps the indexing in range; the caller has already matched
  // "-e". "-e1m10" has six characters and is refused, while "-e0m3" passes and gives E0M3.
  if (arg.size() != 5 || arg[1] != 'e' || !is_digit(arg[2]) || arg[3] != 'm' || !is_digit(arg[4])) return false;
  if (arg[2] == '0' && arg[4] == '0') {
    // Clearing also undoes a level set by an option further left.
    level->clear();
  } else {
    *level = std::string("E") + arg[2] + "M" + arg[4];
  }
  return true;
}

// "-mapNN", exactly: two digits, 01 to 99.
bool take_map_option(std::string_view arg, std::string* level) {
  // The caller has matched "-map", so only the length and the two digits are left to test: "-map7"
  // is too short and "-map00" is refused.
  if (arg.size() != 6 || !is_digit(arg[4]) || !is_digit(arg[5]) || (arg[4] == '0' && arg[5] == '0')) return false;
  *level = std::string("MAP") + arg[4] + arg[5];
  return true;
}

// "--level=NAME": any lump name, one to eight bytes, taken exactly as
// written (lump names are case-sensitive).
bool take_level_option(std::string_view arg, std::string* level) {
  // REQUIRES: arg begins with "--level=". substr throws when its start lies beyond the end of the
  // text.
  const std::string_view name = arg.substr(std::string_view("--level=").size());
  if (name.empty() || name.size() > 8) return false;
  *level = std::string(name);
  return true;
}

// "-jN": N in decimal digits only, 1 or more, within 32 bits.
bool take_threads_option(std::string_view arg, int32_t* threads) {
  const std::string_view digits = arg.substr(2);
  if (digits.empty()) return false;
  // from_chars would accept a leading minus sign, so anything but digits is refused first.
  for (const char c : digits) {
    if (!is_digit(c)) return false;
  }
  int32_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for int32_t, such as 4294967296, comes back as an error from from_chars,
  // and "-j0" fails on n < 1. *threads is written only after these tests.
  if (error != std::errc() || end != digits.data() + digits.size() || n < 1) return false;
  *threads = n;
  return true;
}

// The line that says why an option was not understood: the option, and
// for the shapes the program knows, the shape it should have.
std::string option_error(std::string_view arg) {
  std::string line(arg);
  line += ": option not understood";
  // These prefixes are looser than the ones the parser accepts, so that a near miss still gets its
  // hint: "--stats" without "=" ends up here and is shown the full form.
  if (arg.starts_with("--stats")) {
    line += "; the table's file is --stats=FILE, as in --stats=levels.tsv";
  } else if (arg.starts_with("--level")) {
    line += "; a level is --level=NAME, a lump name of one to eight characters, as in --level=E1M1BAK";
  } else if (arg.starts_with("-map")) {
    line += "; a level is -mapNN, two digits from 01 to 99, as in -map07";
  } else if (arg.starts_with("-e")) {
    line += "; a level is -e#m#, one digit each, as in -e1m3";
  } else if (arg.starts_with("-j")) {
    line += "; the thread count is -jN, N from 1 up, as in -j4";
  }
  return line;
}

}  // namespace

CommandLine command_line_parse(int argc, char** argv) {
  CommandLine cl;
  cl.processors = system_processors();
  if (argc > 0 && argv[0] != nullptr) cl.program = argv[0];
  bool threads_given = false;
  bool extended = false;
  bool compress = false;
  bool vanilla_only = false;
  std::vector<const char*> names;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An argument of "-" alone counts as an option and is refused below as not understood; an
    // empty argument counts as a file name.
    if (!arg.starts_with("-")) {
      names.push_back(argv[i]);
      continue;
    }
    bool understood = true;
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
    } else if (arg == "--version") {
      cl.version = true;
    } else if (arg == "-q") {
      cl.quiet = true;
    } else if (arg == "-s") {
      cl.statistics = true;
    } else if (arg == "--all-or-nothing") {
      cl.all_or_nothing = true;
    } else if (arg == "--gl" || arg == "-g") {
      cl.gl = true;
    } else if (arg == "--prefix") {
      cl.prefix = true;
    } else if (arg.starts_with("--stats=")) {
      cl.stats_file = std::string(arg.substr(std::string_view("--stats=").size()));
      understood = !cl.stats_file.empty();
    } else if (arg.starts_with("--level=")) {
      // The three level options write the same field, so the last valid one wins: "-map07 -e1m3"
      // leaves E1M3.
      understood = take_level_option(arg, &cl.level);
    } else if (arg == "--extended") {
      extended = true;
    } else if (arg == "--compress") {
      compress = true;
    } else if (arg == "--vanilla-only") {
      vanilla_only = true;
    } else if (arg.starts_with("-j")) {
      understood = take_threads_option(arg, &cl.threads);
      // Once a valid -jN is seen the flag stays set, and a later malformed one changes neither it
      // nor the count.
      threads_given = threads_given || understood;
    } else if (arg.starts_with("-map")) {
      understood = take_map_option(arg, &cl.level);
    } else if (arg.starts_with("-e")) {
      understood = take_episode_option(arg, &cl.level);
    } else {
      understood = false;
    }
    if (!understood) cl.errors.push_back(option_error(arg));
  }
  if (!threads_given) cl.threads = cl.processors;
  // Tested after the loop so that the order of the options does not matter. When --compress and
  // --extended are both given, --compress decides, both in this message and in the format chosen
  // below.
  if (vanilla_only && (extended || compress)) {
    cl.errors.push_back(std::string("--vanilla-only and ") + (compress ? "--compress" : "--extended") +
                        ": the one forbids the extended node format, the other asks for it; give one");
  } else if (vanilla_only) {
    cl.node_format = NodeFormat::kVanillaOnly;
  } else if (compress) {
    cl.node_format = NodeFormat::kCompressed;
  } else if (extended) {
    cl.node_format = NodeFormat::kExtended;
  }

  // A third name is refused rather than taken as the output: a shell
  // pattern such as *.wad would otherwise overwrite the last file matched
  // with the first one's levels.
  if (names.size() > 2) {
    std::string line = "more than two file names:";
    for (const char* name : names) line += std::string(" ") + name;
    line += "; give an input and at most one output";
    cl.errors.push_back(line);
  } else if (!names.empty()) {
    cl.input = names.front();
    cl.output = names.back();  // the input argument itself when it is the only name
  } else if (!cl.help && !cl.version) {
    cl.errors.push_back("no input file named; give a PWAD, IWAD or TOLVA patch file");
  }
  return cl;
}

void command_line_print_usage(const char* program) {
  // Padding an empty string to the length of the program name lines the options up under the first
  // bracket of the usage line: a five-character name indents them by five, plus the space in the
  // format. The cast is needed because "%*s" takes its width as an int. REQUIRES: program is not
  // null.
  const int width = static_cast<int>(std::strlen(program));
  console_printf("\n%s [-e#m#] <input file> [output file]\n\n", program);
  console_printf("%*s -e#m#          specify level to process;\n", width, "");
  console_printf("%*s                otherwise does all levels\n", width, "");
  console_printf("%*s <input file>   PWAD, IWAD, or TOLVA patch file\n", width, "");
  console_printf("%*s <output file>  output file; if none specified,\n", width, "");
  console_printf("%*s                input file is rewritten\n", width, "");
  console_printf("%*s -mapNN         specify MAPnn level (01 to 99)\n", width, "");
  console_printf("%*s -q             quiet: no progress characters\n", width, "");
  console_printf("%*s -s             table of the levels built, at the end\n", width, "");
  console_printf("%*s -jN            N threads (-j1: one); default: every processor\n", width, "");
  console_printf("%*s --level=NAME   specify the level of any marker name, exactly as written\n", width, "");
  console_printf("%*s --stats=FILE   the table of -s, tab-separated, into FILE\n", width, "");
  console_printf("%*s --all-or-nothing\n", width, "");
  console_printf("%*s                write nothing unless every level is built\n", width, "");
  console_printf("%*s --prefix       begin every line printed with the input file's name\n", width, "");
  console_printf("%*s --extended     extended nodes (XNOD) for every level; by default\n", width, "");
  console_printf("%*s                only where vanilla nodes cannot hold the level\n", width, "");
  console_printf("%*s --compress     compressed extended nodes (ZNOD) for every level\n", width, "");
  console_printf("%*s --vanilla-only vanilla nodes only: a level they cannot hold fails\n", width, "");
  console_printf("%*s -g, --gl       GL nodes too: closed subsectors for hardware renderers\n", width, "");
  console_printf("%*s -h, --help     print this text and exit\n", width, "");
  console_printf("%*s --version      print the name and version and exit\n", width, "");
}
