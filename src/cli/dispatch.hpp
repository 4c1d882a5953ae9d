// Dispatch: parse the command line and run exactly one command.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "cli/parse.hpp"
#include "common/error.hpp"

namespace fw::cli {

// Why run_cli did not succeed: the parser's own outcome (help, version, usage error), which
// the entry prints as it stands, or the program's error value.
struct CliFailure {
  std::variant<ParserExit, Error> reason;
};

// Parses `args` (invocation name first) and runs the selected command.
Result<void, CliFailure> run_cli(const std::vector<std::string>& args);

// Runs the command of an already decoded command line; no subcommand means `run`.
Status dispatch(const Cli& cli);

}  // namespace fw::cli
