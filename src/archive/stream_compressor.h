// The archive writer as an object its caller drives: input in pieces of any
// size, archive bytes out through a sink, both on the caller's thread, while
// full blocks are coded on worker threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "format/header.h"
#include "format/integrity.h"
#include "format/status.h"
#include "streams.h"

namespace kardo {

// Takes bytes that must be written in order; false stops the stream.
using Sink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

class StreamCompressor {
 public:
  // The first output is the header: `header_first` gives the real one,
  // without the content check (for outputs that cannot go back to it);
  // otherwise 16 zero bytes keep its place until finish() gives it.
  StreamCompressor(std::uint8_t level, const StreamOptions& opt, bool header_first, Sink sink);
  ~StreamCompressor();
  StreamCompressor(const StreamCompressor&) = delete;
  StreamCompressor& operator=(const StreamCompressor&) = delete;

  Status write(std::span<const std::uint8_t> data);
  // For readers that fill the block in place: room() is the free part of
  // the block being filled (empty when its memory cannot be had, or after a
  // failure); commit(n) takes the first n bytes stored there.
  std::span<std::uint8_t> room();
  Status commit(std::size_t n);
  // For a reader that can also read further on (a regular file): the free
  // part of the first half of the block after the one being filled, which
  // then is coded from its first bytes too, instead of only once the one
  // before it is all read. Empty when that block cannot be filled now: no
  // worker codes the block being filled yet, or its slot is not free.
  // commit_ahead(n) takes the first n bytes stored there; finish() drops
  // them when the input ends before that block begins.
  std::span<std::uint8_t> room_ahead();
  Status commit_ahead(std::size_t n);
  // Codes and writes what is left; `marked` gets the header with the
  // content check, which belongs over the first 16 bytes written.
  Status finish(std::array<std::uint8_t, HEADER_SIZE>& marked);

  // Writes the blocks that are coded, without waiting for the others: for
  // a caller whose input is slow to come.
  Status flush() { return status_ == Status::ok && workers_ ? drain_finished() : status_; }
  // Whether blocks are being coded or wait to be written, besides the one
  // being filled (which no flush can write).
  bool in_flight() const noexcept { return in_flight_.size() > (filling_in_flight() ? 1u : 0u); }

  // ok, or the failure every later call returns.
  Status status() const noexcept { return status_; }

  // The counts so far: original bytes in the records written, archive
  // bytes written (the header counted from the start).
  const Progress& totals() const noexcept { return totals_; }

 private:
  struct PendingBlock;
  Status start();
  Status fail(Status s);
  Status submit();
  Status drain_oldest();
  Status drain_finished();
  Status emit(PendingBlock& s);
  std::size_t next_slot() const noexcept { return (current_ + 1) % usable_; }
  void drop_ahead();
  void code_while_filled(PendingBlock& s, std::size_t index);
  bool filling_in_flight() const noexcept;

  std::uint8_t level_;
  StreamOptions opt_;
  bool header_first_;
  Sink sink_;
  Status status_ = Status::ok;
  bool started_ = false;
  ContentHash hash_;
  Progress totals_{0, HEADER_SIZE, 0};
  std::uint64_t serial_busy_ms_ = 0;
  std::vector<std::unique_ptr<PendingBlock>> slots_;
  std::size_t usable_ = 0;              // slots in the ring; fewer than slots_ once memory ran short
  std::size_t current_ = 0;             // the slot being filled
  std::vector<std::size_t> in_flight_;  // slots coded or being coded, oldest first
  std::unique_ptr<class BlockWorkers> workers_;
};

}  // namespace kardo
