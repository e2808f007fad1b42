/*
 * Sorts a program's arguments into a request for help or the version and a list of those it does
 * not know, then words that list as a warning. Both functions only return values: printing, and
 * acting on the request, is left to the caller.
 */
#include "common/command_line.h"

#include <cstdio>

namespace velatone {

ProgramArguments read_program_arguments(const std::vector<std::string>& args,
                                        const std::vector<std::string_view>& known) {
  ProgramArguments out;
  for (const std::string& a : args) {
    if (a == "--help" || a == "--version") {
      // A later request does not replace the first, and neither is looked up in `known`.
      if (out.asked == ProgramArguments::Asked::run)
        out.asked = a == "--help" ? ProgramArguments::Asked::help : ProgramArguments::Asked::version;
      continue;
    }
    bool taken = false;
    for (std::string_view k : known) taken = taken || a == k;
    if (!taken) out.ignored.push_back(a);
  }
  return out;
}

namespace {

// `arg` in double quotes, readable on one line whatever it holds.
std::string quoted(const std::string& arg) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters: UTF-8
  // text passes unchanged, while a tab becomes \x09.
  for (unsigned char c : arg) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string ignored_arguments_line(const std::string& program, const std::vector<std::string>& ignored) {
  if (ignored.empty()) return "";
  std::string names;
  for (const std::string& a : ignored) names += (names.empty() ? "" : ", ") + quoted(a);
  return program + ": ignored the unknown argument" + (ignored.size() > 1 ? "s " : " ") + names + " (" + program +
         " --help lists the arguments)\n";
}

}  // namespace velatone
