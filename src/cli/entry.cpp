#include "cli/entry.hpp"

namespace fw::cli {

int main_entry(int, char**) { return 1; }

}  // namespace fw::cli
