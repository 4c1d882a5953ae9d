/*
 * Builds a gzip-compressed tar archive for tests by handing the entries to a small Python tarfile
 * script. The (name, content) pairs are written as a JSON array of two-element arrays into a side
 * file next to the output. The interpreter reads that file and writes the archive in the requested
 * format. The side file is removed before the exit status is checked.
 */
#include "control/support/archives.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::control::testing {

namespace {

// Arguments are the output path, the format name and the JSON file. The format name selects
// tarfile's `<fmt>_FORMAT` constant. A trailing slash makes a directory entry, and the slash is
// stripped from its name.
const char* kWriter = R"PY(
import io, json, sys, tarfile
out, fmt = sys.argv[1], sys.argv[2]
with open(sys.argv[3]) as f:
    entries = json.load(f)
with tarfile.open(out, "w:gz", format=getattr(tarfile, fmt + "_FORMAT")) as t:
    for name, content in entries:
        info = tarfile.TarInfo(name.rstrip("/"))
        if name.endswith("/"):
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        else:
            data = content.encode()
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
)PY";

}  // namespace

void write_archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& format) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, content] : entries) list.push_back({name, content});
  // The entries travel in a file: an argument is limited to 128 KiB.
  const std::string spec = path + ".entries.json";
  test::write_file(spec, list.dump());
  auto r = test::run_program("python3", {"-c", kWriter, path, format, spec});
  ::unlink(spec.c_str());
  ASSERT_TRUE(r.exited && r.status == 0) << test::describe(r);
}

}  // namespace fw::control::testing
