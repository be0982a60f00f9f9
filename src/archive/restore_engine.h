// The restore engine every reader of several records runs on: a descriptor
// (restore_archive, past its one-record paths), callbacks and buffers (the
// C API's decompressor, its callback streams and buffer calls). Archive bytes come in on the caller's thread,
// pushed in pieces of any size (write) or read straight into the engine's areas (room, commit); blocks decode
// on worker threads, each from its first bytes on while the rest of its record is still coming; the restored
// bytes go to a sink in archive order, a block's final start already while the rest of it decodes. Failures
// count in archive order: a fault found in the input is reported only once every block before it has been
// written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "format/header.h"
#include "format/members.h"
#include "format/status.h"
#include "stream_compressor.h"
#include "streams.h"

namespace kardo {

class RestoreEngine {
 public:
  // Who calls the sink (and opt.on_block): the caller's thread, inside
  // write, commit and finish; or, with workers, a writer thread of the
  // engine's own, so that writing overlaps reading too.
  enum class Writer { caller, own_thread };
  // flush, when given, sends what the sink holds back; it is called at
  // the end of a whole archive, before the content check is judged.
  RestoreEngine(const StreamOptions& opt, Sink sink, Writer writer = Writer::caller,
                std::function<bool()> flush = {});
  ~RestoreEngine();
  RestoreEngine(const RestoreEngine&) = delete;
  RestoreEngine& operator=(const RestoreEngine&) = delete;

  // Before any input, one or the other: the caller has read and checked
  // the header h (a failure to take its check is final); or the input
  // starts at a record's length instead of a header and the member it is
  // in goes unchecked (false once bytes came).
  Status begin_after(const ArchiveHeader& h);
  bool skip_header() noexcept;

  // The next archive bytes. A failure is final: every later call returns it.
  Status write(std::span<const std::uint8_t> data);
  // Where the next archive bytes go, for a caller that reads them there
  // itself: empty once the run has failed. commit(n) takes the first n
  // bytes stored there.
  std::span<std::uint8_t> room();
  Status commit(std::size_t n);
  // The caller could not read its input: s, unless a block before the
  // failure fails first.
  Status fail_input(Status s);
  // The input has ended: waits for the last blocks, checks that the
  // archive was whole and that the content matches the header's check.
  Status finish();

  Status status() const noexcept;
  // Set once the run has failed: reads that wait for slow input look at it.
  const std::atomic<bool>& failed() const noexcept { return failed_; }
  // The counts so far; once finish has returned, all of them.
  const Progress& totals() const noexcept { return totals_; }

 private:
  struct RestoreBlock;
  Status fail(Status s);
  // The caller's side.
  bool take(const std::uint8_t*& p, std::size_t& left, std::size_t upto) noexcept;
  void after_head(const std::uint8_t*& p, std::size_t& left);
  void start_record(std::size_t clen, const std::uint8_t*& p, std::size_t& left, std::size_t carry);
  RestoreBlock* block_for();
  void body_done(RestoreBlock& b);
  void hand_over(std::size_t index);
  void drop_filling();
  Status end_input(Status s);

  // The writing side: the oldest block handed over, written in order.
  void drain_oldest(std::unique_lock<std::mutex>& lock);
  void drain_all(std::unique_lock<std::mutex>& lock);
  void drain_finished(std::unique_lock<std::mutex>& lock);
  void write_part(RestoreBlock& b);
  Status write_whole(RestoreBlock& b);
  Status begin_members(std::vector<ArchiveHeader>& members);
  void writer_loop();
  void start_writer();

  StreamOptions opt_;
  Sink sink_;
  std::function<bool()> flush_;
  bool own_writer_;

  // The caller's side: where the next byte goes: the header, the length
  // of the next record, the rest of what may be an appended member's
  // header, a record's body.
  enum class Part { header, length, member, body } part_ = Part::header;
  std::uint8_t head_[HEADER_SIZE];
  std::size_t have_ = 0;             // bytes of the header or the length so far
  RestoreBlock* filling_ = nullptr;  // the block taking the current record's body
  std::size_t filling_index_ = 0;
  std::size_t next_ = 0;  // the block the next record goes to
  // Member headers read since the last record was handed over.
  std::vector<ArchiveHeader> members_;
  std::uint64_t serial_busy_ms_ = 0;

  // Shared by both sides under mu_.
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a block handed over or written, a failure, the end
  Status status_ = Status::ok;
  std::atomic<bool> failed_{false};
  std::deque<std::size_t> in_flight_;  // blocks handed over, oldest first
  bool stop_ = false;

  // The writing side's.
  MemberCheck checks_;
  Progress totals_{0, 0, 0};

  std::vector<std::unique_ptr<RestoreBlock>> blocks_;
  std::unique_ptr<class BlockWorkers> workers_;
  std::thread writer_;
};

}  // namespace kardo
