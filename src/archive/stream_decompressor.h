// The archive reader as an object its caller drives: archive bytes in, in
// pieces of any size, restored bytes out through a sink as blocks are
// decoded, both on the caller's thread, while blocks decode on worker
// threads (which hand out a block's first part while the rest decodes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "format/header.h"
#include "format/members.h"
#include "format/status.h"
#include "stream_compressor.h"
#include "streams.h"

namespace kardo {

class StreamDecompressor {
 public:
  StreamDecompressor(const StreamOptions& opt, Sink sink);
  ~StreamDecompressor();
  StreamDecompressor(const StreamDecompressor&) = delete;
  StreamDecompressor& operator=(const StreamDecompressor&) = delete;

  // The next archive bytes, from the header on. A failure is final: every
  // later call returns it.
  Status write(std::span<const std::uint8_t> data);
  // Before any write: the input starts at a record's length instead of a
  // header, and the member it is in goes unchecked. False once bytes came.
  bool skip_header() noexcept;
  // The input has ended: waits for the last blocks, checks that the archive
  // was whole and that the content matches the header's check.
  Status finish();

  Status status() const noexcept { return status_; }
  const Progress& totals() const noexcept { return totals_; }

 private:
  struct Slot;
  Status fail(Status s);
  Status fail_after_earlier(Status s);
  Slot* slot_for(std::size_t clen);
  Status submit(Slot& s);
  Status drain_oldest();
  Status drain_all();
  Status drain_finished();
  Status emit(Slot& s);
  Status start_record(std::size_t clen, const std::uint8_t*& p, std::size_t& left, std::size_t carry);
  // Moves bytes from p into head_ until it holds `upto`: whether it does.
  bool gather(const std::uint8_t*& p, std::size_t& left, std::size_t upto) noexcept;
  void emit_part(Slot& s);
  void hash_part(const std::uint8_t* p, std::size_t n);

  StreamOptions opt_;
  Sink sink_;
  Status status_ = Status::ok;
  // Where the next byte goes: header, length of the next record, the rest
  // of what may be an appended member's header, a record's body.
  enum class Part { header, length, member, body } part_ = Part::header;
  std::uint8_t head_[HEADER_SIZE];
  std::size_t have_ = 0;  // bytes of the header or the length so far
  MemberCheck checks_;
  Progress totals_{0, 0, 0};
  std::uint64_t serial_busy_ms_ = 0;
  Slot* filling_ = nullptr;  // the slot taking the current record's body
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t next_ = 0;                // the slot the next record goes to
  std::vector<std::size_t> in_flight_;  // slots decoded or decoding, oldest first
  std::unique_ptr<class BlockWorkers> workers_;
};

}  // namespace kardo
