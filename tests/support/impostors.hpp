// What may stand at the name of a stored archive instead of the file that was stored, for the
// tests of the archive's readers.
#pragma once

#include <string>

namespace fw::test {

enum class Impostor {
  Fifo,        // a FIFO: a plain open() for reading waits for a writer for ever
  LinkToZero,  // a symbolic link to /dev/zero: bytes without end
  LinkToCopy,  // a symbolic link to an intact copy of the file, "<path>.copy"
};

inline constexpr Impostor kImpostors[] = {Impostor::LinkToCopy, Impostor::LinkToZero, Impostor::Fifo};

const char* impostor_name(Impostor what);

// Replaces the file at `path` by `what`.
void replace_with_impostor(const std::string& path, Impostor what);

// When it goes, opens the FIFO at `path` for writing without waiting and closes it again, so
// that a reader stuck in open() goes on: a test that finds a reader stuck then fails instead of
// hanging.
class FifoRelease {
 public:
  explicit FifoRelease(std::string path) : path_(std::move(path)) {}
  ~FifoRelease();
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;

 private:
  std::string path_;
};

}  // namespace fw::test
