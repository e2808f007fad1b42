// The arguments both programs read the same way: "--help" and "--version"
// ask for a text and nothing else; any argument a program does not take is
// named on standard error and otherwise ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velatone {

struct ProgramArguments {
  enum class Asked { run, help, version };
  Asked asked = Asked::run;          // the first of "--help" and "--version" given
  std::vector<std::string> ignored;  // in the order given
};

// Reads `args` (without the program's name). Only exact matches count:
// "--help=1" or "-h" are ignored arguments like any other not in `known`.
ProgramArguments read_program_arguments(const std::vector<std::string>& args,
                                        const std::vector<std::string_view>& known);

// One line, ending in a newline, that names each ignored argument in quotes
// (control characters, quotes and backslashes escaped) and points to
// `program` --help; "" when none was ignored.
std::string ignored_arguments_line(const std::string& program, const std::vector<std::string>& ignored);

}  // namespace velatone
