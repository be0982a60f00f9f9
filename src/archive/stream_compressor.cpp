#include "stream_compressor.h"

#include <kardo/codec_stream.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "block_workers.h"
#include "buffer.h"
#include "clock.h"
#include "common/byte_order.h"
#include "default_workers.h"
#include "format/block_record.h"
#include "verify.h"

namespace kardo {

// A block of the ring: filled by the caller, coded, then written in order;
// reused once written.
struct StreamCompressor::PendingBlock final : BlockJob {
  ByteBuffer in;
  // The length goes in front of the block so that a record is one write.
  ByteBuffer record;
  EncodeContext ctx{nullptr};
  Strength strength = Strength::classic;
  // The verify option's decoder and area, taken when first needed, and
  // whether the record restored to the block.
  bool verify = false;
  DecodeContext check_ctx{nullptr};
  ByteBuffer check;
  bool verified = true;
  std::size_t n = 0;
  std::size_t clen = 0;
  // Set while the block is coded as it is filled: a worker took it at its
  // first bytes and reads behind this frontier, which commit() advances.
  std::optional<InputFrontier> frontier;
  // Filled while the block before it still is (room_ahead); not hashed.
  bool ahead = false;

  // Taken when the slot is first filled, so slots a short input never needs
  // cost nothing.
  bool allocate() {
    if (in.empty()) in = ByteBuffer(BLOCK_SIZE);
    if (record.empty()) record = ByteBuffer(RECORD_LENGTH_SIZE + MAX_RECORD_SIZE);
    if (!ctx.valid()) ctx = EncodeContext();
    if (in.empty() || record.empty() || !ctx.valid()) {
      in = ByteBuffer();
      record = ByteBuffer();
      const EncodeContext drop(std::move(ctx));
      return false;
    }
    return true;
  }

  void run() override {
    const std::span<std::uint8_t> out{record.data() + RECORD_LENGTH_SIZE, MAX_RECORD_SIZE};
    clen = frontier ? encode_block({in.data(), BLOCK_SIZE}, out, ctx, nullptr, *frontier, strength)
                    : encode_block({in.data(), n}, out, ctx, strength);
    store_u32(record.data(), static_cast<std::uint32_t>(clen));
    if (verify) {
      // The frontier's final count is the block's size once the coder is
      // done with it.
      const std::size_t size = frontier ? std::min(frontier->peek().count, BLOCK_SIZE) : n;
      verified = restores_to(out.first(clen), {in.data(), size}, check_ctx, check);
    }
  }
};

StreamCompressor::StreamCompressor(std::uint8_t level, const StreamOptions& opt, bool header_first, Sink sink)
    : level_(level), opt_(opt), header_first_(header_first), sink_(std::move(sink)) {
  const unsigned workers = workers_for(opt.workers);
  const std::size_t n_slots = workers > 1 ? std::size_t{workers} + 1 : 1;
  slots_.reserve(n_slots);
  for (std::size_t i = 0; i < n_slots; ++i) {
    slots_.push_back(std::make_unique<PendingBlock>());
    slots_.back()->strength = opt.strength;
    slots_.back()->verify = opt.verify;
  }
  usable_ = n_slots;
  in_flight_.reserve(n_slots);
  if (workers > 1) workers_ = std::make_unique<BlockWorkers>(workers);
  if (!hash_.valid()) status_ = Status::no_memory;
}

// A block still being filled is ended where it stands, or its worker would
// wait for it while the workers are joined.
StreamCompressor::~StreamCompressor() {
  PendingBlock& s = *slots_[current_];
  if (s.frontier) s.frontier->finish(s.n);
  PendingBlock& next = *slots_[next_slot()];
  if (next.ahead && next.frontier) next.frontier->finish(next.n);
}

bool StreamCompressor::filling_in_flight() const noexcept { return slots_[current_]->frontier.has_value(); }

Status StreamCompressor::fail(Status s) {
  if (status_ == Status::ok) status_ = s;
  return status_;
}

Status StreamCompressor::start() {
  if (started_) return status_;
  started_ = true;
  if (status_ != Status::ok) return status_;
  std::array<std::uint8_t, HEADER_SIZE> bytes{};
  if (header_first_) {
    ArchiveHeader h;
    h.level = level_;
    bytes = encode_header(h);
  }
  if (!sink_(bytes.data(), bytes.size())) return fail(Status::write_failed);
  return Status::ok;
}

std::span<std::uint8_t> StreamCompressor::room() {
  if (start() != Status::ok) return {};
  for (;;) {
    PendingBlock& s = *slots_[current_];
    if (s.allocate()) return {s.in.data() + s.n, BLOCK_SIZE - s.n};
    // Fewer blocks in flight, then: the ring ends before this slot, and
    // slot 0 is free once the blocks before it are written.
    if (current_ == 0) {
      fail(Status::no_memory);
      return {};
    }
    usable_ = current_;
    current_ = 0;
    while (std::find(in_flight_.begin(), in_flight_.end(), std::size_t{0}) != in_flight_.end())
      if (drain_oldest() != Status::ok) return {};
  }
}

// Coded from its first bytes, on a thread that is sure to run it: on this
// one it would wait for bytes only this thread can give. Without one, the
// block is submitted once it is whole.
void StreamCompressor::code_while_filled(PendingBlock& s, std::size_t index) {
  s.frontier.emplace();
  s.frontier->advance(s.n);
  if (workers_->submit_to_thread(s))
    in_flight_.push_back(index);
  else
    s.frontier.reset();
}

Status StreamCompressor::commit(std::size_t n) {
  if (status_ != Status::ok) return status_;
  PendingBlock& s = *slots_[current_];
  const std::size_t at = s.n;
  s.n += n;
  if (s.frontier) {
    s.frontier->advance(s.n);
  } else if (at == 0 && s.n != 0 && s.n < BLOCK_SIZE && workers_) {
    code_while_filled(s, current_);
  }
  // Hashed now, while the bytes are still in the cache (and the coder
  // reads them).
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(HASH_PIECE, n - done);
    hash_.update({s.in.data() + at + done, piece});
    done += piece;
  }
  if (s.n == BLOCK_SIZE) return submit();
  return drain_finished();
}

namespace {
// Enough for the next block's coder to keep busy while the block before it
// is read, with room left for the last reads, which it takes as the block
// being filled.
constexpr std::size_t kAheadLimit = BLOCK_SIZE / 2;
}  // namespace

std::span<std::uint8_t> StreamCompressor::room_ahead() {
  if (status_ != Status::ok || !workers_ || !started_ || usable_ < 2) return {};
  // Its coder must not be queued before the one of the block being filled.
  if (!slots_[current_]->frontier) return {};
  const std::size_t next = next_slot();
  PendingBlock& s = *slots_[next];
  if (!s.ahead && std::find(in_flight_.begin(), in_flight_.end(), next) != in_flight_.end()) return {};
  if (s.n >= kAheadLimit || !s.allocate()) return {};
  return {s.in.data() + s.n, kAheadLimit - s.n};
}

Status StreamCompressor::commit_ahead(std::size_t n) {
  if (status_ != Status::ok) return status_;
  const std::size_t next = next_slot();
  PendingBlock& s = *slots_[next];
  const std::size_t at = s.n;
  s.n += n;
  s.ahead = s.n != 0;
  if (s.frontier) {
    s.frontier->advance(s.n);
  } else if (at == 0 && s.n != 0) {
    code_while_filled(s, next);
  }
  return drain_finished();
}

// The input ended before the block read ahead begins (it shrank while
// read): what was read there is no part of it.
void StreamCompressor::drop_ahead() {
  if (usable_ < 2) return;
  const std::size_t next = next_slot();
  PendingBlock& s = *slots_[next];
  if (!s.ahead) return;
  if (s.frontier) {
    s.frontier->finish(s.n);
    const auto it = std::find(in_flight_.begin(), in_flight_.end(), next);
    if (it != in_flight_.end()) {
      workers_->wait(s);
      in_flight_.erase(it);
    }
  }
  s.n = 0;
  s.frontier.reset();
  s.ahead = false;
}

Status StreamCompressor::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::span<std::uint8_t> r = room();
    if (r.empty()) return status_ == Status::ok ? fail(Status::no_memory) : status_;
    const std::size_t k = std::min({data.size(), r.size(), HASH_PIECE});
    std::memcpy(r.data(), data.data(), k);
    data = data.subspan(k);
    if (commit(k) != Status::ok) return status_;
  }
  return start();
}

// Hands the block being filled to the coder and moves to the next slot,
// writing out the oldest blocks until that one is free.
Status StreamCompressor::submit() {
  PendingBlock& s = *slots_[current_];
  if (!workers_) {
    const std::uint64_t t0 = ElapsedTimer::now_ms();
    s.run();
    serial_busy_ms_ += ElapsedTimer::now_ms() - t0;
    return emit(s);
  }
  if (s.frontier) {
    // Already with a worker: ending its input is all it needs.
    s.frontier->finish(s.n);
  } else {
    in_flight_.push_back(current_);
    workers_->submit(s);
  }
  current_ = (current_ + 1) % usable_;
  PendingBlock& next = *slots_[current_];
  // A block read ahead holds the bytes that follow: they are hashed now.
  while (!next.ahead && std::find(in_flight_.begin(), in_flight_.end(), current_) != in_flight_.end())
    if (drain_oldest() != Status::ok) return status_;
  if (next.ahead) {
    next.ahead = false;
    hash_.update_in_pieces({next.in.data(), next.n});
  }
  return drain_finished();
}

Status StreamCompressor::drain_oldest() {
  PendingBlock& s = *slots_[in_flight_.front()];
  workers_->wait(s);
  in_flight_.erase(in_flight_.begin());
  return emit(s);
}

// Writes the blocks that are coded, in order, without waiting for any.
Status StreamCompressor::drain_finished() {
  while (!in_flight_.empty() && workers_->finished(*slots_[in_flight_.front()]))
    if (drain_oldest() != Status::ok) return status_;
  return status_;
}

Status StreamCompressor::emit(PendingBlock& s) {
  const std::size_t n = s.n;
  s.n = 0;
  s.frontier.reset();
  if (status_ != Status::ok) return status_;
  if (!s.verified) return fail(Status::verify_failed);
  if (!sink_(s.record.data(), RECORD_LENGTH_SIZE + s.clen)) return fail(Status::write_failed);
  totals_.in_bytes += n;
  totals_.out_bytes += RECORD_LENGTH_SIZE + s.clen;
  totals_.busy_ms = workers_ ? workers_->busy_ms() : serial_busy_ms_;
  if (opt_.on_block) opt_.on_block(totals_);
  return Status::ok;
}

Status StreamCompressor::finish(std::array<std::uint8_t, HEADER_SIZE>& marked) {
  if (start() != Status::ok) return status_;
  drop_ahead();
  if (slots_[current_]->n != 0 && submit() != Status::ok) return status_;
  while (!in_flight_.empty())
    if (drain_oldest() != Status::ok) return status_;
  totals_.busy_ms = workers_ ? workers_->busy_ms() : serial_busy_ms_;
  marked = encode_checked_header(level_, hash_.digest());
  return Status::ok;
}

}  // namespace kardo
