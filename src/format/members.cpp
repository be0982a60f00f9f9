/*
 * Recognises where an appended member starts and holds each member's content to the hash in its
 * own header. begin, update and end work in that order; begin also judges the member before, so
 * only the last needs a separate end.
 */
#include "members.h"

#include <algorithm>

namespace kardo {

bool may_start_member(const std::uint8_t* first4) noexcept {
  return first4[0] == (ARCHIVE_MAGIC & 0xFF) && first4[1] == ARCHIVE_MAGIC >> 8 &&
         (first4[3] == 0 || first4[3] == CHECK_MARK_BYTE3);
}

bool starts_member(std::span<const std::uint8_t, HEADER_SIZE> bytes) noexcept {
  if (!may_start_member(bytes.data())) return false;
  const ArchiveHeader h = decode_header(bytes);
  switch (classify_header(h)) {
    case HeaderForm::plain:
      return true;
    // A check marked in bytes 14-15 only would leave the length a record
    // can have.
    case HeaderForm::checked:
      return h.reserved3 == CHECK_MARK_BYTE3;
    default:
      return false;
  }
}

Status MemberCheck::begin(const ArchiveHeader& h) {
  // Judged before the reset below, which discards the old hash. On the first call there is none,
  // so this is ok.
  const Status before = end();
  hash_.reset();
  if (before != Status::ok) return before;
  if (!has_content_check(h)) return Status::ok;
  hash_.emplace();
  if (!hash_->valid()) {
    hash_.reset();
    return Status::no_memory;
  }
  expected_ = content_check(h);
  return Status::ok;
}

void MemberCheck::update(std::span<const std::uint8_t> bytes) noexcept {
  if (hash_) hash_->update_in_pieces(bytes);
}

Status MemberCheck::end() const noexcept {
  return hash_ && hash_->digest() != expected_ ? Status::damaged : Status::ok;
}

}  // namespace kardo
