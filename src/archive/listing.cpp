/*
 * Indexes a regular file through a callback that reads at offsets, sizes the members found, then
 * copies them into the listing while adding up the totals.
 */
#include "listing.h"

#include "format/integrity.h"
#include "platform/platform.h"
#include "record_index.h"

namespace kardo {

Status list_archive(int in, ArchiveListing& listing) {
  listing = ArchiveListing{};
  platform::FileInfo info;
  if (!platform::file_info(in, info) || info.kind != platform::FileKind::regular) return Status::read_failed;
  const ReadAt read = [in](std::uint64_t at, std::uint8_t* dst, std::size_t n) {
    return platform::read_full_at(in, dst, n, static_cast<std::int64_t>(at));
  };
  ArchiveIndex index;
  // Members are added only after both steps succeed, so on any failure the caller gets an empty
  // listing.
  if (const Status st = index_archive(read, info.size, index); st != Status::ok) return st;
  if (const Status st = size_members(read, index, index.members.size()); st != Status::ok) return st;
  for (const IndexedMember& m : index.members) {
    const bool check = has_content_check(m.header);
    listing.members.push_back({m.at, m.records, m.compressed, m.restored, check});
    listing.records += m.records;
    listing.compressed += m.compressed;
    listing.restored += m.restored;
    // Counts members, not records: it equals members.size() only when each header carries the
    // check.
    listing.checked += check ? 1 : 0;
  }
  return Status::ok;
}

}  // namespace kardo
