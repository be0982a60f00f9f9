// What `kardo -l` shows of an archive: its members and their sizes, found
// from the record lengths (record_index.h) without restoring anything.
#pragma once

#include <cstdint>
#include <vector>

#include "format/status.h"

namespace kardo {

struct MemberListing {
  std::uint64_t at = 0;  // offset of its header
  std::uint64_t records = 0;
  std::uint64_t compressed = 0;  // its header and records
  std::uint64_t restored = 0;
  bool check = false;  // its header carries the content check
};

struct ArchiveListing {
  std::vector<MemberListing> members;
  std::uint64_t records = 0;
  std::uint64_t compressed = 0;  // the archive's size
  std::uint64_t restored = 0;
  std::uint64_t checked = 0;  // members with the content check
};

// Lists the archive in the regular file `in` (read at offsets; its offset
// is left alone). The statuses of index_archive and size_members;
// read_failed for a file that cannot be read at offsets (a pipe).
Status list_archive(int in, ArchiveListing& listing);

}  // namespace kardo
