// The command tree and its parser. Parsing never runs anything: it yields either the decoded
// `Cli` or what the parser wants printed and the status to exit with.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "common/error.hpp"

namespace fw::cli {

// The parser's own outcome when it does not yield a `Cli`: a help or version request
// (status 0, text for standard output) or a usage error (status 2, text for standard error).
struct ParserExit {
  int status = 2;
  std::string text;

  bool to_stdout() const { return status == 0; }
  bool operator==(const ParserExit&) const = default;
};

// Parses the process arguments (the first is the invocation name; its final path component
// names the program in usage lines) into a `Cli`.
Result<Cli, ParserExit> parse_cli(const std::vector<std::string>& args);

}  // namespace fw::cli
