#pragma once

namespace fw::cli {

// The program's entry: parses the command line, dispatches, prints a failure as
// "ferrowick: <chain>" on standard error and returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace fw::cli
