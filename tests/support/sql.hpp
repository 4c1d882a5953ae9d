// Reading a test database directly, without the outbox store.
#pragma once

#include <string>
#include <vector>

namespace fw::test {

// The rows of `sql` run on the SQLite database at `db_path` (opened read-only), every column as
// text and NULL as "NULL". Failures to open or prepare are reported as test failures.
std::vector<std::vector<std::string>> query(const std::string& db_path, const std::string& sql);

}  // namespace fw::test
