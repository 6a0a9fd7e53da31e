// Fuzz target: the command line -> argv split by the Microsoft C runtime rules. Any argument
// list quoted the standard way splits back to itself, and splitting is stable under re-quoting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "exec/ConsoleRunner.h"

namespace {

// Quotes one argument so that the C runtime's rules give it back unchanged.
std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out.push_back('"');
  return out;
}

std::string Join(const std::vector<std::string>& args) {
  std::string line = "prog";  // a program name the first-token rules cannot read differently
  for (size_t i = 1; i < args.size(); ++i) line += ' ' + QuoteArgument(args[i]);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // The input is an argument list, NUL-separated.
    std::vector<std::string> args = {"prog"};
    for (size_t start = 0; !rest.empty();) {
      size_t end = rest.find('\0', start);
      args.push_back(rest.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    FUZZ_CHECK(cm::SplitCommandLine(Join(args)) == args);
  } else {
    // The input is a command line behind a plain program name.
    std::string line;
    for (char c : rest) {
      if (c != '\0') line.push_back(c);
    }
    std::vector<std::string> args = cm::SplitCommandLine("prog " + line);
    FUZZ_CHECK(!args.empty() && args[0] == "prog");
    FUZZ_CHECK(cm::SplitCommandLine(Join(args)) == args);
    // Without quotes and backslashes, only blanks and tabs separate.
    if (line.find_first_of("\"\\") == std::string::npos) {
      std::vector<std::string> plain = {"prog"};
      std::string word;
      bool inWord = false;
      for (char c : line) {
        if (c == ' ' || c == '\t') {
          if (inWord) plain.push_back(word), word.clear();
          inWord = false;
        } else {
          word.push_back(c), inWord = true;
        }
      }
      if (inWord) plain.push_back(word);
      FUZZ_CHECK(args == plain);
    }
    size_t total = 0;
    for (const auto& a : args) total += a.size();
    FUZZ_CHECK(total <= line.size() + 4);
  }
  return 0;
}
