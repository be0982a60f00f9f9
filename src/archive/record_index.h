// An archive's layout from its record lengths: the members, the records of
// each and where their restored bytes go, without decoding a block. Every
// record but the last of a member restores to one whole block, as every
// writer of kardo makes them; the last one's size is read from its codes
// (decoded_size), which needs its body but no decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "format/header.h"
#include "format/status.h"

namespace kardo {

// Reads up to n bytes at an offset of the archive into dst: the count read
// (fewer only at its end), or -1 on a read error.
using ReadAt = std::function<std::ptrdiff_t(std::uint64_t at, std::uint8_t* dst, std::size_t n)>;

struct IndexedRecord {
  std::uint64_t at = 0;  // offset of its body in the archive
  std::size_t clen = 0;
  std::size_t member = 0;
};

struct IndexedMember {
  std::uint64_t at = 0;  // offset of its header
  ArchiveHeader header;
  std::size_t first_record = 0;
  std::size_t records = 0;
  std::uint64_t compressed = 0;  // its header and records
  // Its restored size and where it starts in the restored content, once
  // sized (size_members).
  std::uint64_t restored = 0;
  std::uint64_t restored_at = 0;
};

struct ArchiveIndex {
  std::uint64_t size = 0;  // of the archive
  std::vector<IndexedMember> members;
  std::vector<IndexedRecord> records;
  std::size_t sized = 0;  // members sized so far, from the first
};

// Walks the archive of `size` bytes from its header: not_archive or
// bad_version for a first header that is not one, truncated when a record
// or header runs past the end, damaged for a length no record can have.
Status index_archive(const ReadAt& read, std::uint64_t size, ArchiveIndex& index);
// Sizes the members up to and including member `upto` (all of them for a
// larger number) from the last record of each: damaged when its codes are.
Status size_members(const ReadAt& read, ArchiveIndex& index, std::size_t upto);
// The record whose restored bytes hold offset `pos` of the content, and
// where it starts; records.size() and the content's size when pos is at or
// past the end. Sizes the members before pos's, and pos's own only when
// pos lies past its whole blocks.
Status locate(const ReadAt& read, ArchiveIndex& index, std::uint64_t pos, std::size_t& record,
              std::uint64_t& record_start);

}  // namespace kardo
