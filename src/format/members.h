// Appended archives: `cat a.krd b.krd` or repeated `>>` writes give one file
// of several members, each a header and its records, that restores as the
// concatenation of their contents.
//
// Where a record is expected, 16 bytes that form a header of one of the two
// kinds kardo writes begin a new member: magic D2 CC, version 0, and either
// no check (byte 3 zero, bytes 4-11 zero) or a check whose mark includes
// byte 3. No archive that restored before reads differently: read as a
// record, a header with byte 3 marked has a length of at least 0x5800CCD2,
// above the largest record, so it was damage; one without a check has
// bytes 4-7 zero, that is an empty literal run and then a match at output
// position 0, which is damage too (or the file ends within that length).
// Header-like bytes of any other form are read as a record, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "header.h"
#include "integrity.h"
#include "status.h"

namespace kardo {

// Whether these 16 bytes, found where a record is expected, begin a member.
bool starts_member(std::span<const std::uint8_t, HEADER_SIZE> bytes) noexcept;
// Whether 4 bytes found there may begin one: a reader looks at 12 more
// bytes only then (every other length reads as before).
bool may_start_member(const std::uint8_t* first4) noexcept;

// Each member's restored content against its own header's check, the
// members one after another.
class MemberCheck {
 public:
  // Starts the member of header h: damaged when the one before did not
  // match its check, no_memory when h has one and no hash can be had.
  Status begin(const ArchiveHeader& h);
  void update(std::span<const std::uint8_t> bytes) noexcept;
  // The verdict on the last member begun.
  Status end() const noexcept;
  // The hash of the current member's content, when it has a check.
  ContentHash* hash() noexcept { return hash_ ? &*hash_ : nullptr; }

 private:
  std::uint64_t expected_ = 0;
  std::optional<ContentHash> hash_;
};

}  // namespace kardo
