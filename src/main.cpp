#include "cli/entry.hpp"

int main(int argc, char** argv) { return fw::cli::main_entry(argc, argv); }
