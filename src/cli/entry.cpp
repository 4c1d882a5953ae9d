#include "cli/entry.hpp"

#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/output.hpp"

namespace fw::cli {

int main_entry(int argc, char** argv) {
  // A write to a closed pipe or connection must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);

  auto r = run_cli(args);
  if (r) return 0;

  if (const auto* p = std::get_if<ParserExit>(&r.error().reason)) {
    // Nothing sensible is left to do when the help text itself cannot be written.
    (void)(p->to_stdout() ? write_stdout(p->text) : write_stderr(p->text));
    return p->status;
  }
  const Error& e = std::get<Error>(r.error().reason);
  (void)write_stderr("ferrowick: " + e.to_string() + "\n");
  return 1;
}

}  // namespace fw::cli
