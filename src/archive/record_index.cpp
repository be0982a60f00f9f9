/*
 * Maps an archive without decoding its blocks, then answers which record holds a given restored
 * offset. index_archive resets the index and must succeed first; it hops from length to length and
 * reads no bodies. Restored sizes are worked out later and only as far as needed: size_members
 * moves the cursor index.sized forward, and locate calls it member by member. Each member's start
 * is the end of the one before, so sizing has to go in order from the first.
 */
#include "record_index.h"

#include <kardo/codec.h>

#include <algorithm>

#include "buffer.h"
#include "common/byte_order.h"
#include "format/block_record.h"
#include "format/header.h"
#include "format/members.h"

namespace kardo {

Status index_archive(const ReadAt& read, std::uint64_t size, ArchiveIndex& index) {
  index = ArchiveIndex{};
  index.size = size;
  std::uint8_t head[HEADER_SIZE];
  const auto read_head = [&](std::uint64_t at, std::size_t n) -> std::ptrdiff_t {
    return read(at, head, static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at)));
  };
  if (size < HEADER_SIZE) return Status::not_archive;
  const std::ptrdiff_t first = read_head(0, HEADER_SIZE);
  if (first < 0) return Status::read_failed;
  if (first != static_cast<std::ptrdiff_t>(HEADER_SIZE)) return Status::not_archive;
  ArchiveHeader h;
  if (const Status st = parse_header(std::span<const std::uint8_t, HEADER_SIZE>(head), h); st != Status::ok)
    return st;
  // first_record is taken before any record of this member is pushed, so a member's records are
  // one contiguous run in index.records.
  const auto add_member = [&](std::uint64_t at, const ArchiveHeader& header) {
    IndexedMember m;
    m.at = at;
    m.header = header;
    m.first_record = index.records.size();
    m.compressed = HEADER_SIZE;
    index.members.push_back(m);
  };
  add_member(0, h);
  for (std::uint64_t at = HEADER_SIZE; at < size;) {
    const std::ptrdiff_t got = read_head(at, HEADER_SIZE);
    if (got < 0) return Status::read_failed;
    // A full header is asked for, but a short last record may leave fewer bytes; its length alone
    // is enough to go on.
    if (got < static_cast<std::ptrdiff_t>(RECORD_LENGTH_SIZE)) return Status::truncated;
    if (may_start_member(head)) {
      if (got < static_cast<std::ptrdiff_t>(HEADER_SIZE)) return Status::truncated;
      const std::span<const std::uint8_t, HEADER_SIZE> bytes(head);
      if (starts_member(bytes)) {
        add_member(at, decode_header(bytes));
        at += HEADER_SIZE;
        continue;
      }
    }
    const std::size_t clen = load_u32(head);
    if (clen > MAX_RECORD_SIZE) return Status::damaged;
    // Subtracting from size cannot wrap, as at least a length's worth of bytes was just read at
    // this offset.
    if (size - at - RECORD_LENGTH_SIZE < clen) return Status::truncated;
    IndexedMember& m = index.members.back();
    index.records.push_back({at + RECORD_LENGTH_SIZE, clen, index.members.size() - 1});
    ++m.records;
    m.compressed += RECORD_LENGTH_SIZE + clen;
    at += RECORD_LENGTH_SIZE + clen;
  }
  return Status::ok;
}

Status size_members(const ReadAt& read, ArchiveIndex& index, std::size_t upto) {
  ByteBuffer body;
  // The cursor passes a member only once it is sized, so a later call retries one that failed.
  for (; index.sized < index.members.size() && index.sized <= upto; ++index.sized) {
    IndexedMember& m = index.members[index.sized];
    m.restored_at = index.sized == 0 ? 0
                                     : index.members[index.sized - 1].restored_at +
                                           index.members[index.sized - 1].restored;
    m.restored = 0;
    if (m.records == 0) continue;
    const IndexedRecord& last = index.records[m.first_record + m.records - 1];
    if (body.size() < last.clen) {
      // The old buffer is released first, so that the two are never held together.
      body = ByteBuffer();
      body = ByteBuffer(last.clen);
      if (body.empty() && last.clen != 0) return Status::no_memory;
    }
    const std::ptrdiff_t got = read(last.at, body.data(), last.clen);
    if (got < 0) return Status::read_failed;
    if (got != static_cast<std::ptrdiff_t>(last.clen)) return Status::truncated;
    const DecodeResult r = decoded_size({body.data(), last.clen});
    if (r.status != DecodeStatus::ok) return Status::damaged;
    // With three records and a last one of 10 bytes, this gives 2 * BLOCK_SIZE + 10.
    m.restored = std::uint64_t{m.records - 1} * BLOCK_SIZE + r.size;
  }
  return Status::ok;
}

Status locate(const ReadAt& read, ArchiveIndex& index, std::uint64_t pos, std::size_t& record,
              std::uint64_t& record_start) {
  for (std::size_t k = 0; k < index.members.size(); ++k) {
    // Where member k starts needs the sizes of those before it only, and
    // an offset in one of its whole blocks not even its own.
    if (k > 0) {
      if (const Status st = size_members(read, index, k - 1); st != Status::ok) return st;
    }
    const std::uint64_t begin = k == 0 ? 0 : index.members[k - 1].restored_at + index.members[k - 1].restored;
    const IndexedMember& m = index.members[k];
    const std::uint64_t whole = m.records == 0 ? 0 : std::uint64_t{m.records - 1} * BLOCK_SIZE;
    if (pos >= begin && pos - begin >= whole) {
      if (const Status st = size_members(read, index, k); st != Status::ok) return st;
      // The reference m sees the size just stored. A member without records restores to 0 bytes
      // and is passed over here.
      if (pos - begin >= m.restored) continue;
    }
    // If begin is 1000 and first_record 5, pos 1000 + BLOCK_SIZE + 7 gives i = 1: record 6,
    // starting at 1000 + BLOCK_SIZE.
    const std::uint64_t i = (pos - begin) / BLOCK_SIZE;
    record = m.first_record + static_cast<std::size_t>(i);
    record_start = begin + i * BLOCK_SIZE;
    return Status::ok;
  }
  // Passing a member required sizing it, so the last member's end is known here.
  record = index.records.size();
  record_start = index.members.empty() ? 0 : index.members.back().restored_at + index.members.back().restored;
  return Status::ok;
}

}  // namespace kardo
