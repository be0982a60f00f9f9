// What an archive operation ended with. The archive layer reports through
// these values only; turning them into messages is the caller's business.
#pragma once

namespace kardo {

enum class Status {
  ok,
  no_memory,
  read_failed,
  write_failed,
  damaged,
  truncated,
  not_archive,
  bad_version,
  // Compress with verification: a record did not restore to its block.
  verify_failed,
};

}  // namespace kardo
