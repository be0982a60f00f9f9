#include "stream_decompressor.h"

#include <kardo/codec_stream.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "block_workers.h"
#include "buffer.h"
#include "clock.h"
#include "common/byte_order.h"
#include "default_workers.h"
#include "format/block_record.h"

namespace kardo {

struct StreamDecompressor::Slot final : BlockJob {
  // Both grow to the largest record this slot has held, never shrink.
  ByteBuffer comp;
  ByteBuffer out;
  DecodeContext ctx{nullptr};
  std::size_t clen = 0;
  std::size_t got = 0;  // body bytes so far
  // When the body is whole in the caller's buffer, the block is decoded
  // from there (serial only: the caller's bytes do not outlive the call).
  const std::uint8_t* body = nullptr;
  DecodeResult result{DecodeStatus::ok, 0};
  // How much of out the decoder has made final, and how much of that has
  // been handed out (and hashed) while the block was decoding; whether the
  // sink refused some of it.
  std::atomic<std::size_t> ready{0};
  std::size_t emitted = 0;
  bool part_failed = false;
  bool publish = false;  // whether ready is kept (on a worker only)

  // Areas for a record of len bytes: only as much output as such a record
  // can decode to.
  bool fit(std::size_t len, bool need_comp) {
    const std::size_t out_size = max_decoded_size(len);
    if (need_comp && comp.size() < len) {
      comp = ByteBuffer();
      comp = ByteBuffer(len);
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
    result = decode_block({body != nullptr ? body : comp.data(), clen}, out.span(), ctx,
                          publish ? &ready : nullptr);
  }
};

StreamDecompressor::StreamDecompressor(const StreamOptions& opt, Sink sink)
    : opt_(opt), sink_(std::move(sink)) {
  const unsigned workers = restore_workers_for(opt.workers);
  const std::size_t n_slots = workers > 1 ? std::size_t{workers} + 1 : 1;
  slots_.reserve(n_slots);
  for (std::size_t i = 0; i < n_slots; ++i) slots_.push_back(std::make_unique<Slot>());
  in_flight_.reserve(n_slots);
  if (workers > 1) workers_ = std::make_unique<BlockWorkers>(workers);
}

StreamDecompressor::~StreamDecompressor() = default;

Status StreamDecompressor::fail(Status s) {
  if (status_ == Status::ok) status_ = s;
  return status_;
}

// A fault found in the input counts after the blocks before it: the first
// failure in archive order is the one reported, as when reading a file.
Status StreamDecompressor::fail_after_earlier(Status s) {
  drain_all();
  return fail(s);
}

Status StreamDecompressor::drain_all() {
  while (!in_flight_.empty() && status_ == Status::ok) drain_oldest();
  return status_;
}

bool StreamDecompressor::skip_header() noexcept {
  if (part_ != Part::header || have_ != 0 || status_ != Status::ok) return false;
  part_ = Part::length;
  return true;
}

bool StreamDecompressor::gather(const std::uint8_t*& p, std::size_t& left, std::size_t upto) noexcept {
  const std::size_t k = std::min(left, upto - have_);
  std::memcpy(head_ + have_, p, k);
  p += k;
  left -= k;
  have_ += k;
  return have_ == upto;
}

Status StreamDecompressor::write(std::span<const std::uint8_t> data) {
  if (status_ != Status::ok) return status_;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    switch (part_) {
      case Part::header: {
        if (!gather(p, left, HEADER_SIZE)) break;
        ArchiveHeader header;
        const Status st = parse_header(std::span<const std::uint8_t, HEADER_SIZE>(head_), header);
        if (st != Status::ok) return fail(st);
        if (const Status c = checks_.begin(header); c != Status::ok) return fail(c);
        totals_.in_bytes = HEADER_SIZE;
        part_ = Part::length;
        have_ = 0;
        break;
      }
      case Part::length: {
        if (!gather(p, left, RECORD_LENGTH_SIZE)) break;
        if (may_start_member(head_)) {
          part_ = Part::member;
          break;
        }
        have_ = 0;
        if (start_record(load_u32(head_), p, left, 0) != Status::ok) return status_;
        break;
      }
      case Part::member: {
        if (!gather(p, left, HEADER_SIZE)) break;
        have_ = 0;
        const std::span<const std::uint8_t, HEADER_SIZE> bytes(head_);
        if (!starts_member(bytes)) {
          // A record after all, whose length is at least 0xCCD2: the bytes
          // after it are the start of its body.
          if (start_record(load_u32(head_), p, left, HEADER_SIZE - RECORD_LENGTH_SIZE) != Status::ok)
            return status_;
          break;
        }
        // The member before ends once its blocks are all out.
        if (drain_all() != Status::ok) return status_;
        if (const Status c = checks_.begin(decode_header(bytes)); c != Status::ok) return fail(c);
        totals_.in_bytes += HEADER_SIZE;
        part_ = Part::length;
        break;
      }
      case Part::body: {
        Slot& s = *filling_;
        const std::size_t k = std::min(left, s.clen - s.got);
        std::memcpy(s.comp.data() + s.got, p, k);
        p += k;
        left -= k;
        s.got += k;
        if (s.got == s.clen && submit(s) != Status::ok) return status_;
        break;
      }
    }
  }
  return drain_finished();
}

// A record of clen bytes whose first `carry` body bytes are in head_ past
// its length; p and left are the caller's bytes after them.
Status StreamDecompressor::start_record(std::size_t clen, const std::uint8_t*& p, std::size_t& left,
                                        std::size_t carry) {
  if (clen > MAX_RECORD_SIZE) return fail_after_earlier(Status::damaged);
  // Decoded in place when the whole body is here and nothing else needs
  // these bytes after the call.
  const bool in_place = !workers_ && carry == 0 && left >= clen;
  Slot* s = slot_for(clen);
  if (s == nullptr) return status_;
  if (!s->fit(clen, !in_place)) {
    // Fewer blocks in flight, then: once the others are written, their
    // areas go back for this one.
    if (drain_all() != Status::ok) return status_;
    for (std::unique_ptr<Slot>& other : slots_)
      if (other.get() != s) other = std::make_unique<Slot>();
    if (!s->fit(clen, !in_place)) return fail(Status::no_memory);
  }
  s->clen = clen;
  s->got = 0;
  s->body = nullptr;
  if (in_place) {
    s->body = p;
    p += clen;
    left -= clen;
    return submit(*s);
  }
  // An empty record's slot may have no storage at all.
  if (carry != 0) std::memcpy(s->comp.data(), head_ + RECORD_LENGTH_SIZE, carry);
  s->got = carry;
  filling_ = s;
  part_ = Part::body;
  // An empty record is whole as soon as its length is.
  if (clen == 0) return submit(*s);
  return Status::ok;
}

// The slot for the next record, free once the blocks before it are written.
StreamDecompressor::Slot* StreamDecompressor::slot_for(std::size_t) {
  if (!workers_) return slots_[0].get();
  while (std::find(in_flight_.begin(), in_flight_.end(), next_) != in_flight_.end())
    if (drain_oldest() != Status::ok) return nullptr;
  return slots_[next_].get();
}

Status StreamDecompressor::submit(Slot& s) {
  part_ = Part::length;
  filling_ = nullptr;
  s.ready.store(0, std::memory_order_relaxed);
  s.emitted = 0;
  s.part_failed = false;
  s.publish = workers_ != nullptr;
  if (!workers_) {
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    s.run();
    serial_busy_ms_ += ElapsedTimer::now_ms() - t0;
    s.body = nullptr;
    return emit(s);
  }
  in_flight_.push_back(next_);
  workers_->submit(s);
  next_ = (next_ + 1) % slots_.size();
  return Status::ok;
}

// While the oldest block decodes, what of it is final goes out already, so
// that handing out overlaps with decoding.
Status StreamDecompressor::drain_oldest() {
  Slot& s = *slots_[in_flight_.front()];
  while (!workers_->wait_for(s, kPartInterval)) emit_part(s);
  in_flight_.erase(in_flight_.begin());
  return emit(s);
}

Status StreamDecompressor::drain_finished() {
  while (status_ == Status::ok && !in_flight_.empty() && workers_->finished(*slots_[in_flight_.front()]))
    drain_oldest();
  if (status_ == Status::ok && !in_flight_.empty()) emit_part(*slots_[in_flight_.front()]);
  return status_;
}

// A refusal counts when its block is drained: a block that turns out
// damaged is reported as damaged, whatever happened to its first part.
void StreamDecompressor::emit_part(Slot& s) {
  if (status_ != Status::ok || s.part_failed) return;
  const std::size_t ready = s.ready.load(std::memory_order_acquire);
  if (ready <= s.emitted) return;
  const std::size_t n = ready - s.emitted;
  hash_part(s.out.data() + s.emitted, n);
  if (!sink_(s.out.data() + s.emitted, n)) s.part_failed = true;
  s.emitted = ready;
}

void StreamDecompressor::hash_part(const std::uint8_t* p, std::size_t n) { checks_.update({p, n}); }

Status StreamDecompressor::emit(Slot& s) {
  if (status_ != Status::ok) return status_;
  if (s.result.status == DecodeStatus::no_memory) return fail(Status::no_memory);
  if (s.result.status != DecodeStatus::ok) return fail(Status::damaged);
  if (s.part_failed) return fail(Status::write_failed);
  const std::size_t n = s.result.size;
  const std::size_t from = std::min(s.emitted, n);
  hash_part(s.out.data() + from, n - from);
  if (n > from && !sink_(s.out.data() + from, n - from)) return fail(Status::write_failed);
  totals_.in_bytes += RECORD_LENGTH_SIZE + s.clen;
  totals_.out_bytes += n;
  totals_.busy_ms = workers_ ? workers_->busy_ms() : serial_busy_ms_;
  if (opt_.on_block) opt_.on_block(totals_);
  return Status::ok;
}

Status StreamDecompressor::finish() {
  if (status_ != Status::ok) return status_;
  if (part_ == Part::header) return fail(Status::not_archive);
  if (part_ == Part::body || have_ != 0) return fail_after_earlier(Status::truncated);
  if (drain_all() != Status::ok) return status_;
  return fail(checks_.end());
}

}  // namespace kardo
