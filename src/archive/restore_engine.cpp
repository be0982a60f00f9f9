#include "restore_engine.h"

#include <kardo/codec_stream.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "block_workers.h"
#include "buffer.h"
#include "clock.h"
#include "common/byte_order.h"
#include "default_workers.h"
#include "format/block_record.h"
#include "pacing.h"
#include "thread_signals.h"

namespace kardo {

// A block of the ring: filled by the caller, decoded, written in order,
// reused once written.
struct RestoreEngine::RestoreBlock final : BlockJob {
  // Both grow to the largest record this block has held, never shrink.
  ByteBuffer comp;
  ByteBuffer out;
  DecodeContext ctx{nullptr};
  std::size_t clen = 0;
  std::size_t got = 0;  // body bytes so far
  // When the body is whole in the caller's buffer, the block is decoded
  // from there (no workers: the caller's bytes do not outlive the call).
  const std::uint8_t* body = nullptr;
  // Set when a worker took the block at its first bytes: it decodes behind
  // this frontier, which the caller advances as the body comes.
  bool early = false;
  InputFrontier frontier;
  // Under the engine's lock: the body is all there; or it was cut short,
  // so that the block is never written.
  bool whole = false;
  bool dropped = false;
  DecodeResult result{DecodeStatus::ok, 0};
  // How much of out the decoder has made final, and how much of that has
  // been written (and hashed) while the block was decoding; whether the
  // sink refused some of it.
  std::atomic<std::size_t> ready{0};
  std::size_t emitted = 0;
  bool part_failed = false;
  bool publish = false;  // whether ready is kept (on a worker only)
  // The headers of the members that begin before this record, in order;
  // emptied once they are begun.
  std::vector<ArchiveHeader> members;

  // Areas for a record of len bytes: only as much output as such a record
  // can decode to. A record of a whole block takes room for the largest
  // one at once, so that the block keeps its memory, and the pages it has
  // touched, for every record after it: a fresh area for each longer
  // record cost page faults (costly first touches on some virtual
  // machines) on most blocks of a run.
  bool fit(std::size_t len, bool need_comp) {
    const std::size_t out_size = max_decoded_size(len);
    if (need_comp && comp.size() < len) {
      comp = ByteBuffer();
      comp = ByteBuffer(out_size == BLOCK_SIZE ? MAX_RECORD_SIZE : len);
    }
    if (out.size() < out_size) {
      out = ByteBuffer();
      out = ByteBuffer(out_size);
    }
    if (!ctx.valid()) ctx = DecodeContext();
    if ((need_comp && len != 0 && comp.empty()) || (out_size != 0 && out.empty()) || !ctx.valid()) {
      comp = ByteBuffer();
      out = ByteBuffer();
      return false;
    }
    return true;
  }

  void run() override {
    const std::span<const std::uint8_t> in{body != nullptr ? body : comp.data(), clen};
    std::atomic<std::size_t>* progress = publish ? &ready : nullptr;
    result = early ? decode_block(in, out.span(), ctx, progress, frontier)
                   : decode_block(in, out.span(), ctx, progress);
  }
};

RestoreEngine::RestoreEngine(const StreamOptions& opt, Sink sink, Writer writer, std::function<bool()> flush)
    : opt_(opt), sink_(std::move(sink)), flush_(std::move(flush)), own_writer_(writer == Writer::own_thread) {
  const unsigned workers = restore_workers_for(opt.workers);
  const std::size_t n_blocks = workers > 1 ? std::size_t{workers} + 1 : 1;
  blocks_.reserve(n_blocks);
  for (std::size_t i = 0; i < n_blocks; ++i) blocks_.push_back(std::make_unique<RestoreBlock>());
  if (workers > 1)
    workers_ = std::make_unique<BlockWorkers>(workers);
  else
    own_writer_ = false;
}

RestoreEngine::~RestoreEngine() {
  // Nothing more is written; a worker waiting for the rest of a body ends.
  {
    const std::lock_guard lock(mu_);
    failed_.store(true, std::memory_order_relaxed);
    stop_ = true;
  }
  changed_.notify_all();
  drop_filling();
  if (writer_.joinable()) writer_.join();
  // The workers finish their jobs before the blocks go.
  workers_.reset();
}

Status RestoreEngine::status() const noexcept {
  const std::lock_guard lock(mu_);
  return status_;
}

Status RestoreEngine::fail(Status s) {
  const std::lock_guard lock(mu_);
  if (status_ == Status::ok && s != Status::ok) {
    status_ = s;
    failed_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
  }
  return status_;
}

bool RestoreEngine::skip_header() noexcept {
  if (part_ != Part::header || have_ != 0 || failed_.load(std::memory_order_relaxed)) return false;
  part_ = Part::length;
  return true;
}

Status RestoreEngine::begin_after(const ArchiveHeader& h) {
  if (!skip_header()) return status();
  if (const Status st = checks_.begin(h); st != Status::ok) return fail(st);
  totals_.in_bytes = HEADER_SIZE;
  return Status::ok;
}

bool RestoreEngine::take(const std::uint8_t*& p, std::size_t& left, std::size_t upto) noexcept {
  const std::size_t k = std::min(left, upto - have_);
  std::memcpy(head_ + have_, p, k);
  p += k;
  left -= k;
  have_ += k;
  return have_ == upto;
}

namespace {
std::size_t head_size(bool length) { return length ? RECORD_LENGTH_SIZE : HEADER_SIZE; }
}  // namespace

Status RestoreEngine::write(std::span<const std::uint8_t> data) {
  if (failed_.load(std::memory_order_relaxed)) return status();
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0 && !failed_.load(std::memory_order_relaxed)) {
    if (part_ == Part::body) {
      RestoreBlock& b = *filling_;
      const std::size_t k = std::min(left, b.clen - b.got);
      std::memcpy(b.comp.data() + b.got, p, k);
      p += k;
      left -= k;
      b.got += k;
      body_done(b);
      continue;
    }
    if (take(p, left, head_size(part_ == Part::length))) after_head(p, left);
  }
  if (!own_writer_ && workers_) {
    std::unique_lock lock(mu_);
    drain_finished(lock);
  }
  return status();
}

std::span<std::uint8_t> RestoreEngine::room() {
  if (failed_.load(std::memory_order_relaxed)) return {};
  if (part_ != Part::body) return {head_ + have_, head_size(part_ == Part::length) - have_};
  RestoreBlock& b = *filling_;
  std::size_t n = b.clen - b.got;
  // While a worker decodes it, the body comes in pieces, so that the
  // worker starts at once and seldom waits for the next bytes.
  if (b.early) n = std::min(n, opt_.read_piece != 0 ? opt_.read_piece : b.got == 0 ? kFirstPiece : kPiece);
  return {b.comp.data() + b.got, n};
}

Status RestoreEngine::commit(std::size_t n) {
  if (failed_.load(std::memory_order_relaxed)) return status();
  if (part_ == Part::body) {
    filling_->got += n;
    body_done(*filling_);
  } else {
    have_ += n;
    if (have_ == head_size(part_ == Part::length)) {
      const std::uint8_t* none = nullptr;
      std::size_t left = 0;
      after_head(none, left);
    }
  }
  if (!own_writer_ && workers_) {
    std::unique_lock lock(mu_);
    drain_finished(lock);
  }
  return status();
}

// head_ holds the whole header, length or member header that part_ says;
// p and left are the caller's bytes after it.
void RestoreEngine::after_head(const std::uint8_t*& p, std::size_t& left) {
  have_ = 0;
  switch (part_) {
    case Part::header: {
      ArchiveHeader header;
      const Status st = parse_header(std::span<const std::uint8_t, HEADER_SIZE>(head_), header);
      if (st != Status::ok) {
        fail(st);
        return;
      }
      if (const Status c = checks_.begin(header); c != Status::ok) {
        fail(c);
        return;
      }
      totals_.in_bytes = HEADER_SIZE;
      part_ = Part::length;
      return;
    }
    case Part::length:
      if (may_start_member(head_)) {
        part_ = Part::member;
        have_ = RECORD_LENGTH_SIZE;
        return;
      }
      start_record(load_u32(head_), p, left, 0);
      return;
    case Part::member: {
      const std::span<const std::uint8_t, HEADER_SIZE> bytes(head_);
      // A record after all, whose length is at least 0xCCD2: the bytes
      // after it are the start of its body.
      if (!starts_member(bytes)) {
        start_record(load_u32(head_), p, left, HEADER_SIZE - RECORD_LENGTH_SIZE);
        return;
      }
      // Begun once every block before it is written.
      members_.push_back(decode_header(bytes));
      part_ = Part::length;
      return;
    }
    case Part::body:
      return;
  }
}

// A record of clen bytes whose first `carry` body bytes are in head_ past
// its length; p and left are the caller's bytes after them.
void RestoreEngine::start_record(std::size_t clen, const std::uint8_t*& p, std::size_t& left,
                                 std::size_t carry) {
  if (clen > MAX_RECORD_SIZE) {
    end_input(Status::damaged);
    return;
  }
  // Decoded in place when the whole body is here and nothing else needs
  // these bytes after the call.
  const bool in_place = !workers_ && carry == 0 && left >= clen;
  RestoreBlock* b = block_for();
  if (b == nullptr) return;
  if (!b->fit(clen, !in_place)) {
    // Fewer blocks in flight, then: once the others are written, their
    // areas go back for this one.
    {
      std::unique_lock lock(mu_);
      drain_all(lock);
    }
    for (std::unique_ptr<RestoreBlock>& other : blocks_)
      if (other.get() != b) other = std::make_unique<RestoreBlock>();
    if (!b->fit(clen, !in_place)) {
      end_input(Status::no_memory);
      return;
    }
  }
  b->clen = clen;
  b->got = 0;
  b->body = nullptr;
  b->early = false;
  b->whole = false;
  b->dropped = false;
  b->ready.store(0, std::memory_order_relaxed);
  b->emitted = 0;
  b->part_failed = false;
  b->publish = workers_ != nullptr;
  b->members.swap(members_);
  members_.clear();
  start_writer();
  filling_ = b;
  part_ = Part::body;
  if (in_place) {
    b->body = p;
    b->got = clen;
    p += clen;
    left -= clen;
    body_done(*b);
    return;
  }
  // An empty record's block may have no storage at all.
  if (carry != 0) std::memcpy(b->comp.data(), head_ + RECORD_LENGTH_SIZE, carry);
  b->got = carry;
  // A worker starts on the first bytes, provided one is certain to run it:
  // a job that waits for its caller must never run on the caller.
  if (workers_ && b->got < clen) {
    // Nobody waits on it: the block's last decode has ended.
    b->frontier.advance(b->got);
    b->early = true;
    if (workers_->submit_to_thread(*b))
      hand_over(filling_index_);
    else
      b->early = false;
  }
  body_done(*b);
}

// The block for the next record, free once the blocks before it are
// written; null once the run has failed.
RestoreEngine::RestoreBlock* RestoreEngine::block_for() {
  if (!workers_) {
    filling_index_ = 0;
    return blocks_[0].get();
  }
  std::unique_lock lock(mu_);
  while (status_ == Status::ok &&
         std::find(in_flight_.begin(), in_flight_.end(), next_) != in_flight_.end()) {
    if (own_writer_)
      changed_.wait(lock);
    else
      drain_oldest(lock);
  }
  if (status_ != Status::ok) return nullptr;
  filling_index_ = next_;
  next_ = (next_ + 1) % blocks_.size();
  return blocks_[filling_index_].get();
}

// After bytes of the body of b came: once it is whole, the block is the
// writer's (and is decoded now, unless a worker decodes it already).
void RestoreEngine::body_done(RestoreBlock& b) {
  if (b.got < b.clen) {
    if (b.early) b.frontier.advance(b.got);
    return;
  }
  part_ = Part::length;
  filling_ = nullptr;
  if (b.early) {
    b.frontier.finish(b.got);
    {
      const std::lock_guard lock(mu_);
      b.whole = true;
    }
    changed_.notify_all();
    return;
  }
  if (!workers_) {
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    b.run();
    serial_busy_ms_ += ElapsedTimer::now_ms() - t0;
    b.body = nullptr;
    b.whole = true;
    hand_over(filling_index_);
    std::unique_lock lock(mu_);
    drain_oldest(lock);
    return;
  }
  b.whole = true;
  workers_->submit(b);
  hand_over(filling_index_);
}

void RestoreEngine::hand_over(std::size_t index) {
  {
    const std::lock_guard lock(mu_);
    in_flight_.push_back(index);
  }
  changed_.notify_all();
}

// Once the first block holds its memory, so that the thread's stack never
// takes the room a block needs.
void RestoreEngine::start_writer() {
  if (!own_writer_ || writer_.joinable()) return;
  writer_ = start_thread([this] { writer_loop(); });
  // No thread to be had: this one writes.
  own_writer_ = writer_.joinable();
}

// The block whose body was coming is cut short: it is never written, and
// its worker, if it has one, ends.
void RestoreEngine::drop_filling() {
  RestoreBlock* cut = filling_;
  filling_ = nullptr;
  if (cut == nullptr || !cut->early) return;
  {
    const std::lock_guard lock(mu_);
    cut->dropped = true;
  }
  changed_.notify_all();
  cut->frontier.finish(cut->got);
}

// A fault found in the input (or its end inside a record) counts after the
// blocks before it, and after the members begun before it: the first
// failure in archive order is the one reported, as when reading a file.
Status RestoreEngine::end_input(Status s) {
  RestoreBlock* cut = filling_;
  drop_filling();
  {
    std::unique_lock lock(mu_);
    drain_all(lock);
  }
  if (!failed_.load(std::memory_order_relaxed)) {
    Status st = cut != nullptr ? begin_members(cut->members) : Status::ok;
    if (st == Status::ok) st = begin_members(members_);
    if (st != Status::ok) return fail(st);
  }
  return fail(s);
}

Status RestoreEngine::fail_input(Status s) {
  if (failed_.load(std::memory_order_relaxed)) return status();
  return end_input(s);
}

Status RestoreEngine::finish() {
  if (!failed_.load(std::memory_order_relaxed)) {
    if (part_ == Part::header)
      fail(Status::not_archive);
    else if (part_ == Part::body || have_ != 0)
      end_input(Status::truncated);
  }
  drop_filling();
  {
    std::unique_lock lock(mu_);
    drain_all(lock);
    stop_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (failed_.load(std::memory_order_relaxed)) return status();
  if (flush_ && !flush_()) return fail(Status::write_failed);
  // Records that decode but do not add up to the content that was
  // compressed: a changed byte, a record cut off or left out.
  if (const Status st = begin_members(members_); st != Status::ok) return fail(st);
  return fail(checks_.end());
}

// ---- The writing side: the caller's thread, or the engine's writer ----

// Each member begun ends the one before, whose check must hold.
Status RestoreEngine::begin_members(std::vector<ArchiveHeader>& members) {
  for (const ArchiveHeader& m : members) {
    if (const Status st = checks_.begin(m); st != Status::ok) return st;
    totals_.in_bytes += HEADER_SIZE;
  }
  members.clear();
  return Status::ok;
}

// A refusal counts when its block is written whole: a block that turns
// out damaged is reported as damaged, whatever happened to its first part.
void RestoreEngine::write_part(RestoreBlock& b) {
  if (failed_.load(std::memory_order_relaxed) || b.part_failed || !b.members.empty()) return;
  const std::size_t ready = b.ready.load(std::memory_order_acquire);
  if (ready <= b.emitted) return;
  const std::size_t n = ready - b.emitted;
  if (!sink_(b.out.data() + b.emitted, n)) b.part_failed = true;
  checks_.update({b.out.data() + b.emitted, n});
  b.emitted = ready;
}

Status RestoreEngine::write_whole(RestoreBlock& b) {
  if (b.result.status == DecodeStatus::no_memory) return Status::no_memory;
  if (b.result.status != DecodeStatus::ok) return Status::damaged;
  if (b.part_failed) return Status::write_failed;
  const std::size_t n = b.result.size;
  const std::size_t from = std::min(b.emitted, n);
  if (n > from && !sink_(b.out.data() + from, n - from)) return Status::write_failed;
  checks_.update({b.out.data() + from, n - from});
  totals_.in_bytes += RECORD_LENGTH_SIZE + b.clen;
  totals_.out_bytes += n;
  totals_.busy_ms = workers_ ? workers_->busy_ms() : serial_busy_ms_;
  if (opt_.on_block) opt_.on_block(totals_);
  return Status::ok;
}

// Writes the oldest block handed over, what of it is final already while
// it decodes. The lock is held on entry and on return.
void RestoreEngine::drain_oldest(std::unique_lock<std::mutex>& lock) {
  RestoreBlock& b = *blocks_[in_flight_.front()];
  const bool failed = status_ != Status::ok || failed_.load(std::memory_order_relaxed);
  lock.unlock();
  Status st = failed ? Status::ok : begin_members(b.members);
  for (;;) {
    lock.lock();
    const bool ended = b.whole || b.dropped;
    const bool dropped = b.dropped;
    lock.unlock();
    const bool done = !workers_ || workers_->finished(b);
    if (ended && done) {
      if (!failed && st == Status::ok && !dropped) st = write_whole(b);
      break;
    }
    if (!failed && st == Status::ok) write_part(b);
    if (!done) {
      workers_->wait_for(b, kPartInterval);
    } else {
      // Decoded before its body is all there (a record found damaged
      // early): its verdict waits for the rest of it.
      lock.lock();
      changed_.wait(lock, [&] { return b.whole || b.dropped; });
      lock.unlock();
    }
  }
  lock.lock();
  if (st != Status::ok && status_ == Status::ok) {
    status_ = st;
    failed_.store(true, std::memory_order_relaxed);
  }
  in_flight_.pop_front();
  changed_.notify_all();
}

void RestoreEngine::drain_all(std::unique_lock<std::mutex>& lock) {
  if (own_writer_ && writer_.joinable()) {
    changed_.wait(lock, [&] { return in_flight_.empty(); });
    return;
  }
  while (!in_flight_.empty()) drain_oldest(lock);
}

// Writes the blocks that are decoded, without waiting, then what of the
// next one is final (on the caller's thread, between its reads).
void RestoreEngine::drain_finished(std::unique_lock<std::mutex>& lock) {
  while (!in_flight_.empty()) {
    RestoreBlock& b = *blocks_[in_flight_.front()];
    if (!(b.whole || b.dropped) || !workers_->finished(b)) break;
    drain_oldest(lock);
  }
  if (in_flight_.empty() || status_ != Status::ok) return;
  RestoreBlock& b = *blocks_[in_flight_.front()];
  // Reading goes first while the next record has a block to go to: the
  // decoders of the records after this one start sooner. What gathers is
  // written once there is much of it, so that slow input still sees
  // output as it goes.
  const bool ring_full = std::find(in_flight_.begin(), in_flight_.end(), next_) != in_flight_.end();
  if (!ring_full && b.ready.load(std::memory_order_acquire) - b.emitted < kCallerPart) return;
  lock.unlock();
  const Status st = begin_members(b.members);
  if (st == Status::ok) write_part(b);
  lock.lock();
  if (st != Status::ok && status_ == Status::ok) {
    status_ = st;
    failed_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
  }
}

void RestoreEngine::writer_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !in_flight_.empty(); });
    if (stop_) return;
    drain_oldest(lock);
  }
}

}  // namespace kardo
