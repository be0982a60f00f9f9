// The C entry points for random access: an archive's layout through the
// caller's read function.
#include <kardo/kardo.h>

#include <new>

#include "archive/record_index.h"
#include "c_api_support.h"
#include "format/integrity.h"

// The read function is kept beside the index because the locate calls use it again. Whatever the
// caller's user pointer refers to must therefore last until the index is freed.
struct kardo_index {
  kardo::ReadAt read;
  kardo::ArchiveIndex index;
};

using kardo::c_api::status_of;

extern "C" {

int kardo_index_create(kardo_read_at_fn read_at, void* user, uint64_t archive_size, kardo_index** index) {
  if (read_at == nullptr || index == nullptr) return KARDO_ERROR_ARGUMENT;
  *index = nullptr;
  try {
    auto* x = new kardo_index;
    // Turns the caller's function into one that comes back short only at the end. Asked for 16
    // bytes and given 10, it asks again for 6 at offset at + 10.
    x->read = [read_at, user](std::uint64_t at, std::uint8_t* dst, std::size_t n) -> std::ptrdiff_t {
      std::size_t got = 0;
      // The caller's function may deliver less than asked before the end.
      while (got < n) {
        const std::ptrdiff_t r = read_at(user, at + got, dst + got, n - got);
        if (r < 0) return -1;
        // Zero is the end of the data, not an error: the bytes gathered so far are returned as a
        // short count.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
      }
      return static_cast<std::ptrdiff_t>(got);
    };
    const kardo::Status st = kardo::index_archive(x->read, archive_size, x->index);
    if (st != kardo::Status::ok) {
      delete x;
      return status_of(st);
    }
    *index = x;
    // From here the caller owns the index and releases it with kardo_index_free. After an error
    // return, *index stays null.
    return KARDO_OK;
  } catch (const std::bad_alloc&) {
    return KARDO_ERROR_MEMORY;
  }
}

void kardo_index_free(kardo_index* index) { delete index; }

// A null index counts as empty, so a loop over its records simply does not run.
size_t kardo_index_records(const kardo_index* index) {
  return index == nullptr ? 0 : index->index.records.size();
}

size_t kardo_index_members(const kardo_index* index) {
  return index == nullptr ? 0 : index->index.members.size();
}

// Each output pointer may be null when its value is not wanted. Valid numbers run from 0 to
// kardo_index_records() - 1.
int kardo_index_record(const kardo_index* index, size_t i, uint64_t* offset, size_t* size, size_t* member) {
  if (index == nullptr || i >= index->index.records.size()) return KARDO_ERROR_ARGUMENT;
  const kardo::IndexedRecord& r = index->index.records[i];
  if (offset != nullptr) *offset = r.at;
  if (size != nullptr) *size = r.clen;
  if (member != nullptr) *member = r.member;
  return KARDO_OK;
}

int kardo_index_member(const kardo_index* index, size_t m, uint64_t* offset, size_t* first_record,
                       size_t* records, int* has_check) {
  if (index == nullptr || m >= index->index.members.size()) return KARDO_ERROR_ARGUMENT;
  const kardo::IndexedMember& x = index->index.members[m];
  if (offset != nullptr) *offset = x.at;
  if (first_record != nullptr) *first_record = x.first_record;
  if (records != nullptr) *records = x.records;
  if (has_check != nullptr) *has_check = kardo::has_content_check(x.header) ? 1 : 0;
  return KARDO_OK;
}

// Asks locate for the highest possible position and takes the start it reports as the content
// size; the record number is thrown away. Unlike the plain getters, it may call the caller's read
// function, so it can fail with a read error.
int kardo_index_content_size(kardo_index* index, uint64_t* size) {
  if (index == nullptr || size == nullptr) return KARDO_ERROR_ARGUMENT;
  try {
    std::size_t record = 0;
    return status_of(kardo::locate(index->read, index->index, UINT64_MAX, record, *size));
  } catch (const std::bad_alloc&) {
    return KARDO_ERROR_MEMORY;
  }
}

int kardo_index_locate(kardo_index* index, uint64_t pos, size_t* record, uint64_t* record_start) {
  // All outputs are required here, since locate takes them by reference and null cannot be passed
  // on.
  if (index == nullptr || record == nullptr || record_start == nullptr) return KARDO_ERROR_ARGUMENT;
  try {
    return status_of(kardo::locate(index->read, index->index, pos, *record, *record_start));
  } catch (const std::bad_alloc&) {
    return KARDO_ERROR_MEMORY;
  }
}

}  // extern "C"
