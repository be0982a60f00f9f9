#include "spread_compress.h"

#include <kardo/codec.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "buffer.h"
#include "clock.h"
#include "common/byte_order.h"
#include "default_workers.h"
#include "file_io.h"
#include "format/block_record.h"
#include "format/integrity.h"
#include "platform/platform.h"
#include "thread_signals.h"
#include "verify.h"

namespace kardo {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// A block a worker reads and codes, kept until the writer has written its
// record; then reused for a later block.
struct WorkerBlock {
  ByteBuffer in;
  ByteBuffer record;  // the length, then the coded block: one write
  EncodeContext ctx{nullptr};
  std::uint64_t block = kNone;
  std::size_t read = 0;  // bytes of the block read so far
  bool read_done = false;
  bool coded = false;
  std::size_t clen = 0;
  // The verify option's decoder and area, taken when first needed, and
  // whether the record restored to the block.
  DecodeContext check_ctx{nullptr};
  ByteBuffer check;
  bool verified = true;

  bool allocate() {
    in = ByteBuffer(BLOCK_SIZE);
    record = ByteBuffer(RECORD_LENGTH_SIZE + MAX_RECORD_SIZE);
    ctx = EncodeContext();
    return !in.empty() && !record.empty() && ctx.valid();
  }
};

// What the workers and the writer share, under mu.
struct Run {
  Run(int fd, std::int64_t at, const StreamOptions& opt)
      : in(fd), first(at), strength(opt.strength), verify(opt.verify) {}
  int in;
  std::int64_t first;  // where the input starts
  Strength strength;
  bool verify;
  std::vector<std::unique_ptr<WorkerBlock>> slots;
  std::vector<WorkerBlock*> free_slots;  // taken from the back: the last freed, whose pages are warm
  std::vector<WorkerBlock*> in_order;    // block number modulo slots.size() -> its slot
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_block = 0;  // the next block a worker takes
  std::uint64_t end = kNone;     // blocks the input has, once a block read short or failed
  bool read_failed = false;      // block `end` could not be read
  bool stop = false;
  // The hash: the block it takes next, how much of that it has taken, and
  // whether a thread is at it.
  ContentHash hash;
  std::uint64_t hash_block = 0;
  std::size_t hashed = 0;
  bool hashing = false;
  BusyClock clock;

  WorkerBlock* slot_of(std::uint64_t block) {
    WorkerBlock* s = in_order[block % in_order.size()];
    return s != nullptr && s->block == block ? s : nullptr;
  }

  // Hashes what has been read, in file order, for as long as there is
  // some: on the thread whose block is the next to hash (its bytes are
  // still in its cache) or one done reading. The lock is held on entry and
  // on return.
  void offer(std::unique_lock<std::mutex>& lock, const WorkerBlock& mine) {
    if (hashing || (mine.block != hash_block && !mine.read_done)) return;
    hashing = true;
    while (hash_block < end) {
      WorkerBlock* s = slot_of(hash_block);
      if (s == nullptr) break;
      if (hashed == s->read) {
        if (!s->read_done) break;
        ++hash_block;
        hashed = 0;
        cv.notify_all();
        continue;
      }
      const std::size_t from = hashed, to = s->read;
      lock.unlock();
      hash.update_in_pieces({s->in.data() + from, to - from});
      lock.lock();
      hashed = to;
    }
    hashing = false;
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || next_block >= end || !free_slots.empty(); });
      if (stop || next_block >= end) return;
      WorkerBlock& s = *free_slots.back();
      free_slots.pop_back();
      s.block = next_block++;
      s.read = 0;
      s.read_done = s.coded = false;
      in_order[s.block % in_order.size()] = &s;
      const std::int64_t at = first + static_cast<std::int64_t>(s.block * BLOCK_SIZE);
      // In pieces, each hashed while it is in the cache when it is this
      // block's turn.
      std::ptrdiff_t got = 0;
      while (s.read < BLOCK_SIZE) {
        const std::size_t want = std::min(HASH_PIECE, BLOCK_SIZE - s.read);
        lock.unlock();
        got = platform::read_full_at(in, s.in.data() + s.read, want, at + static_cast<std::int64_t>(s.read));
        lock.lock();
        if (got > 0) s.read += static_cast<std::size_t>(got);
        if (got != static_cast<std::ptrdiff_t>(want) || stop) break;
        if (s.block == hash_block) offer(lock, s);
      }
      s.read_done = true;
      // A short block is the last; a failed read ends the input before its
      // block. Blocks taken beyond either are dropped.
      if (got < 0 || s.read == 0) {
        if (s.block < end) {
          end = s.block;
          read_failed = got < 0;
        }
      } else if (s.read < BLOCK_SIZE && s.block + 1 < end) {
        end = s.block + 1;
        read_failed = false;
      }
      if (s.block < end && !stop) {
        offer(lock, s);
        clock.start();
        lock.unlock();
        const std::span<std::uint8_t> out{s.record.data() + RECORD_LENGTH_SIZE, MAX_RECORD_SIZE};
        s.clen = encode_block({s.in.data(), s.read}, out, s.ctx, strength);
        store_u32(s.record.data(), static_cast<std::uint32_t>(s.clen));
        if (verify) s.verified = restores_to(out.first(s.clen), {s.in.data(), s.read}, s.check_ctx, s.check);
        lock.lock();
        clock.stop();
      }
      s.coded = true;
      cv.notify_all();
    }
  }
};

}  // namespace

bool compress_spread(int in, int out, std::uint8_t level, const StreamOptions& opt, bool header_first,
                     Progress& totals, std::array<std::uint8_t, HEADER_SIZE>& marked, Status& st) {
  const unsigned workers = workers_for(opt.workers);
  platform::FileInfo info;
  const std::int64_t first = platform::tell(in);
  if (workers < 2 || first < 0 || !platform::file_info(in, info) || info.kind != platform::FileKind::regular)
    return false;
  // No more workers than the file has blocks now (it may grow), and a slot
  // more than workers, so that a worker done early need not wait for the
  // block before it to be written.
  const std::uint64_t left = info.size > static_cast<std::uint64_t>(first) ? info.size - first : 0;
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (left + BLOCK_SIZE - 1) / BLOCK_SIZE);
  const unsigned n_workers = static_cast<unsigned>(std::min<std::uint64_t>(workers, blocks));
  Run run(in, first, opt);
  if (!run.hash.valid()) return false;
  try {
    for (unsigned i = 0; i <= n_workers; ++i) {
      auto s = std::make_unique<WorkerBlock>();
      if (!s->allocate()) break;
      run.slots.push_back(std::move(s));
    }
    if (run.slots.size() < 2) return false;
    for (auto it = run.slots.rbegin(); it != run.slots.rend(); ++it) run.free_slots.push_back(it->get());
    run.in_order.assign(run.slots.size(), nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<std::thread> threads;
  try {
    threads.reserve(n_workers);
    const AsyncSignalsBlocked blocked;  // inherited by the new threads
    for (unsigned i = 0; i < n_workers; ++i) threads.emplace_back([&run] { run.work(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  const auto join = [&] {
    {
      std::lock_guard lock(run.mu);
      run.stop = true;
    }
    run.cv.notify_all();
    for (auto& t : threads) t.join();
  };
  if (threads.empty()) return false;

  totals = Progress{0, HEADER_SIZE, 0};
  std::array<std::uint8_t, HEADER_SIZE> head{};
  ArchiveHeader h;
  h.level = level;
  if (header_first) head = encode_header(h);
  st = write_all(out, head.data(), head.size()) ? Status::ok : Status::write_failed;
  std::uint64_t taken = 0;  // original bytes in the records written
  std::unique_lock lock(run.mu);
  for (std::uint64_t b = 0; st == Status::ok; ++b) {
    run.cv.wait(lock, [&] {
      const WorkerBlock* s = run.slot_of(b);
      return b >= run.end || (s != nullptr && s->coded);
    });
    if (b >= run.end) {
      if (run.read_failed) st = Status::read_failed;
      break;
    }
    WorkerBlock& s = *run.slot_of(b);
    if (!s.verified) {
      st = Status::verify_failed;
      break;
    }
    lock.unlock();
    const bool ok = write_all(out, s.record.data(), RECORD_LENGTH_SIZE + s.clen);
    lock.lock();
    if (!ok) {
      st = Status::write_failed;
      break;
    }
    taken += s.read;
    totals.in_bytes += s.read;
    totals.out_bytes += RECORD_LENGTH_SIZE + s.clen;
    totals.busy_ms = run.clock.total();
    if (opt.on_block) {
      lock.unlock();
      opt.on_block(totals);
      lock.lock();
    }
    // Free once the hash has its bytes too.
    run.cv.wait(lock, [&] { return run.hash_block > b; });
    s.block = kNone;
    run.free_slots.push_back(&s);
    run.cv.notify_all();
  }
  lock.unlock();
  join();
  // Where reading in order would have left the offset.
  platform::seek_to(in, first + static_cast<std::int64_t>(taken));
  totals.busy_ms = run.clock.total();
  if (st != Status::ok) return true;
  set_content_check(h, run.hash.digest());
  marked = encode_header(h);
  return true;
}

}  // namespace kardo
