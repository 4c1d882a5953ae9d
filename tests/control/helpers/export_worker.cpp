// Prepares one export as the operator service does: argv[1] is the exports directory, argv[2]
// the destination. Exits 0 when the target was prepared, 1 when it was refused. The crash test
// of the exports directory kills it while it creates the directory.
#include <sys/stat.h>

#include "control/service_impl.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::umask(022);
  return fw::control::prepare_export_target(argv[1], argv[2]) ? 0 : 1;
}
