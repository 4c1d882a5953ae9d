// Runs a fuzz target's entry over every file in the directories given (its seed corpus and the
// inputs that once made it fail), so that the ordinary test build keeps them as regression
// tests without libFuzzer. A directory that does not exist counts as empty. A failing input
// stops the process (a sanitizer report, an assertion or a failed check); its name is printed
// first.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.hpp"

int main(int argc, char** argv) {
  namespace stdfs = std::filesystem;
  size_t count = 0;
  for (int a = 1; a < argc; ++a) {
    std::error_code ec;
    if (!stdfs::is_directory(argv[a], ec)) continue;
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(argv[a]))
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s\n", f.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
