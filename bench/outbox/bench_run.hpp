// The run the outbox benchmarks store: an Enqueued run whose archive of `size` bytes lies at
// `payload` (the store never opens it).
#pragma once

#include <cstdint>
#include <string>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "outbox/records.hpp"

inline fw::outbox::NewRun bench_run(const std::string& payload, int64_t size) {
  const int64_t now = fw::now_unix_secs();
  fw::outbox::NewRun run;
  run.id = fw::Uuid::new_v7();
  run.host_uuid = fw::Uuid::new_v4();
  run.period_start = now - 900;
  run.period_end = now;
  run.status = fw::outbox::RunStatus::Enqueued;
  run.script_count = 4;
  run.tarball_path = payload;
  fw::outbox::Sha256Digest d;
  d.fill(0x5a);
  run.tarball_sha256 = d;
  run.tarball_size_bytes = size;
  run.created_at = now;
  run.completed_at = now;
  return run;
}
