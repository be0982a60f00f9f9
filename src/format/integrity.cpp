/*
 * Puts a 64-bit content hash into the header's reserved fields, recognises it there and computes
 * it. The hash runs on the system xxHash or the built-in Xxh3, chosen at compile time and hidden
 * behind one void pointer. ContentHash owns that state; its allocation may fail, so callers must
 * check valid() before update or digest.
 */
#include "integrity.h"

#include <algorithm>

#if defined(KARDO_SYSTEM_XXHASH)
#include <xxhash.h>
#if defined(KARDO_XXH_DISPATCH)
// The library's run-time choice of the widest vector unit the CPU has.
#include <xxh_x86dispatch.h>
#endif
#else
#include <new>

#include "xxh3.h"
#endif

namespace kardo {
namespace {

#if defined(KARDO_SYSTEM_XXHASH)
using State = XXH3_state_t;
#else
using State = Xxh3;
#endif

State* xxh(void* p) noexcept { return static_cast<State*>(p); }

}  // namespace

void set_content_check(ArchiveHeader& h, std::uint64_t hash) noexcept {
  h.reserved3 = CHECK_MARK_BYTE3;
  h.reserved14 = CHECK_MARK_BYTES14;
  // The low half goes to bytes 4-7 and the high half to 8-11, so the two stores yield one
  // little-endian 64-bit value.
  h.reserved4 = static_cast<std::uint32_t>(hash);
  h.reserved8 = static_cast<std::uint32_t>(hash >> 32);
}

std::array<std::uint8_t, HEADER_SIZE> encode_checked_header(std::uint8_t level, std::uint64_t hash) noexcept {
  ArchiveHeader h;
  h.level = level;
  set_content_check(h, hash);
  return encode_header(h);
}

HeaderForm classify_header(const ArchiveHeader& h) noexcept {
  if (h.magic != ARCHIVE_MAGIC) return HeaderForm::not_archive;
  if (h.version != 0) return HeaderForm::bad_version;
  const bool digest = h.reserved4 != 0 || h.reserved8 != 0;
  const bool mark = h.reserved3 == CHECK_MARK_BYTE3 || h.reserved14 == CHECK_MARK_BYTES14;
  if (digest && mark) return HeaderForm::checked;
  // Bytes 14-15 play no part here: a mark there with a zero hash still counts as plain.
  if (!digest && h.reserved3 == 0) return HeaderForm::plain;
  return HeaderForm::unchecked;
}

bool has_content_check(const ArchiveHeader& h) noexcept { return classify_header(h) == HeaderForm::checked; }

std::uint64_t content_check(const ArchiveHeader& h) noexcept {
  return std::uint64_t{h.reserved8} << 32 | h.reserved4;
}

#if defined(KARDO_SYSTEM_XXHASH)

ContentHash::ContentHash() noexcept {
  XXH3_state_t* s = XXH3_createState();
  if (s == nullptr) return;
  if (XXH3_64bits_reset(s) != XXH_OK) {
    // state_ is still null here, so the destructor will not free s again and valid() reports the
    // failure.
    XXH3_freeState(s);
    return;
  }
  state_ = s;
}

ContentHash::~ContentHash() {
  if (state_ != nullptr) XXH3_freeState(xxh(state_));
}

void ContentHash::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) XXH3_64bits_update(xxh(state_), bytes.data(), bytes.size());
}

std::uint64_t ContentHash::digest() const noexcept { return XXH3_64bits_digest(xxh(state_)); }

#else

// Null after a failed allocation, which valid() reports and delete accepts.
ContentHash::ContentHash() noexcept : state_(new (std::nothrow) Xxh3) {}
ContentHash::~ContentHash() { delete xxh(state_); }
void ContentHash::update(std::span<const std::uint8_t> bytes) noexcept { xxh(state_)->update(bytes); }
std::uint64_t ContentHash::digest() const noexcept { return xxh(state_)->digest(); }

#endif

void ContentHash::update_in_pieces(std::span<const std::uint8_t> bytes) noexcept {
  // 600 KiB goes in as 256, 256 and 88 KiB; empty input makes no call.
  for (std::size_t at = 0; at < bytes.size(); at += HASH_PIECE)
    update(bytes.subspan(at, std::min(HASH_PIECE, bytes.size() - at)));
}

}  // namespace kardo
