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

// A block's input, read at the block's offset; kept until the hash has
// taken its bytes and its coder is done with them.
struct BlockInput {
  ByteBuffer bytes;
  std::uint64_t block = kNone;
  std::size_t read = 0;  // bytes of the block read so far
  bool read_done = false;
};

// A block's record (the length, then the coded block: one write), kept
// until it is written and counted. A worker takes one with its block's
// input, so records go in block order: those held belong to consecutive
// blocks, and the oldest one, which everything after it waits for, always
// has one.
struct CodedRecord {
  ByteBuffer bytes;
  std::uint64_t block = kNone;
  std::size_t n = 0;  // original bytes
  std::size_t clen = 0;
  bool coded = false;
  bool verified = true;
  bool placed = false;  // its offset is known (every record before it is coded)
  bool written = false;
  bool write_failed = false;
  std::int64_t at = 0;
};

// A worker's coder, and the verify option's decoder and area, taken when
// first needed.
struct Coder {
  EncodeContext ctx{nullptr};
  DecodeContext check_ctx{nullptr};
  ByteBuffer check;
};

// What the workers and the calling thread share, under mu.
struct Run {
  Run(int fd, int to, std::int64_t at, const StreamOptions& opt)
      : in(fd), out(to), first(at), strength(opt.strength), verify(opt.verify) {}
  int in;
  int out;
  std::int64_t first;  // where the input starts
  Strength strength;
  bool verify;
  // Whether the workers write the records themselves, each at its offset;
  // otherwise the calling thread writes them in order.
  bool spread_writes = false;
  std::vector<std::unique_ptr<BlockInput>> inputs;
  std::vector<std::unique_ptr<CodedRecord>> records;
  std::vector<std::unique_ptr<Coder>> coders;
  // Taken from the back: the last freed, whose pages are warm.
  std::vector<BlockInput*> free_inputs;
  std::vector<CodedRecord*> free_records;
  std::vector<BlockInput*> inputs_in_order;    // block number modulo inputs.size() -> its input
  std::vector<CodedRecord*> records_in_order;  // block number modulo records.size() -> its record
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_block = 0;  // the next block a worker takes
  std::uint64_t end = kNone;     // blocks the input has, once a block read short or failed
  bool read_failed = false;      // block `end` could not be read
  bool stop = false;
  std::uint64_t place_block = 0;  // the first block whose offset is not known
  std::int64_t next_at = 0;       // where the record of place_block goes
  bool write_failed = false;      // a worker's write failed: nothing more is placed
  // The hash: the block it takes next, how much of that it has taken, and
  // whether a thread is at it.
  ContentHash hash;
  std::uint64_t hash_block = 0;
  std::size_t hashed = 0;
  bool hashing = false;
  BusyClock clock;

  BlockInput* input_of(std::uint64_t block) {
    BlockInput* s = inputs_in_order[block % inputs_in_order.size()];
    return s != nullptr && s->block == block ? s : nullptr;
  }
  CodedRecord* record_of(std::uint64_t block) {
    CodedRecord* r = records_in_order[block % records_in_order.size()];
    return r != nullptr && r->block == block ? r : nullptr;
  }

  // Hashes what has been read, in file order, for as long as there is
  // some: on the thread whose block is the next to hash (its bytes are
  // still in its cache) or one done reading. The lock is held on entry and
  // on return.
  void offer(std::unique_lock<std::mutex>& lock, const BlockInput& mine) {
    if (hashing || (mine.block != hash_block && !mine.read_done)) return;
    hashing = true;
    while (hash_block < end) {
      BlockInput* s = input_of(hash_block);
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
      hash.update_in_pieces({s->bytes.data() + from, to - from});
      lock.lock();
      hashed = to;
    }
    hashing = false;
  }

  // Gives offsets to the coded records that follow the placed ones and,
  // when the workers write, writes those in order: the thread that places a
  // record writes it, so each is written once, as soon as its place is
  // known, by a thread that is not coding. A record that did not restore to
  // its block is not placed, nor anything after it. The lock is held on
  // entry and on return.
  void place(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t from = place_block;
    while (place_block < next_block && !write_failed) {
      CodedRecord* r = record_of(place_block);
      if (r == nullptr || !r->coded || !r->verified) break;
      r->at = next_at;
      r->placed = true;
      next_at += static_cast<std::int64_t>(RECORD_LENGTH_SIZE + r->clen);
      ++place_block;
    }
    if (place_block == from) return;
    cv.notify_all();
    if (!spread_writes) return;
    const std::uint64_t to = place_block;
    for (std::uint64_t b = from; b < to; ++b) {
      CodedRecord& r = *record_of(b);
      bool ok = false;
      if (!write_failed) {
        lock.unlock();
        ok = platform::write_all_at(out, r.bytes.data(), RECORD_LENGTH_SIZE + r.clen, r.at);
        lock.lock();
      }
      r.written = ok;
      r.write_failed = !ok;
      if (!ok) write_failed = stop = true;
      cv.notify_all();
    }
  }

  void work(Coder& c) {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock,
              [&] { return stop || next_block >= end || (!free_inputs.empty() && !free_records.empty()); });
      if (stop || next_block >= end) return;
      BlockInput& s = *free_inputs.back();
      free_inputs.pop_back();
      CodedRecord& r = *free_records.back();
      free_records.pop_back();
      s.block = r.block = next_block++;
      s.read = 0;
      s.read_done = false;
      r.coded = r.placed = r.written = r.write_failed = false;
      inputs_in_order[s.block % inputs_in_order.size()] = &s;
      records_in_order[r.block % records_in_order.size()] = &r;
      const std::int64_t at = first + static_cast<std::int64_t>(s.block * BLOCK_SIZE);
      // In pieces, each hashed while it is in the cache when it is this
      // block's turn.
      std::ptrdiff_t got = 0;
      while (s.read < BLOCK_SIZE) {
        const std::size_t want = std::min(HASH_PIECE, BLOCK_SIZE - s.read);
        lock.unlock();
        got =
            platform::read_full_at(in, s.bytes.data() + s.read, want, at + static_cast<std::int64_t>(s.read));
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
      cv.notify_all();
      if (s.block >= end || stop) {
        // Dropped: no one counts its record.
        r.block = kNone;
        free_records.push_back(&r);
      } else {
        offer(lock, s);
        r.n = s.read;
        clock.start();
        lock.unlock();
        const std::span<std::uint8_t> coded{r.bytes.data() + RECORD_LENGTH_SIZE, MAX_RECORD_SIZE};
        r.clen = encode_block({s.bytes.data(), s.read}, coded, c.ctx, strength);
        store_u32(r.bytes.data(), static_cast<std::uint32_t>(r.clen));
        r.verified =
            !verify || restores_to(coded.first(r.clen), {s.bytes.data(), s.read}, c.check_ctx, c.check);
        lock.lock();
        clock.stop();
        r.coded = true;
        place(lock);
      }
      // Free once the hash has its bytes too.
      cv.wait(lock, [&] { return stop || s.block >= end || hash_block > s.block; });
      s.block = kNone;
      free_inputs.push_back(&s);
      cv.notify_all();
    }
  }
};

// Whether the record of block b can be counted (or written, by the calling
// thread): the wait of the calling thread. The lock is held.
bool ready(Run& run, std::uint64_t b) {
  if (b >= run.end) return true;
  const CodedRecord* r = run.record_of(b);
  if (r == nullptr || !r->coded) return false;
  if (!r->verified) return true;
  return run.spread_writes ? r->written || r->write_failed : r->placed;
}

}  // namespace

bool compress_spread(int in, int out, std::uint8_t level, const StreamOptions& opt, bool header_first,
                     Progress& totals, std::array<std::uint8_t, HEADER_SIZE>& marked, Status& st) {
  const unsigned workers = workers_for(opt.workers);
  platform::FileInfo info;
  const std::int64_t first = platform::tell(in);
  if (workers < 2 || first < 0 || !platform::file_info(in, info) || info.kind != platform::FileKind::regular)
    return false;
  // No more workers than the file has blocks now (it may grow). Each worker
  // has an input area; the records number two more than the workers, so
  // that workers done early need not wait for the block before theirs to
  // be written, and the memory held stays that of a block and a record per
  // worker and one more of each.
  const std::uint64_t left = info.size > static_cast<std::uint64_t>(first) ? info.size - first : 0;
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (left + BLOCK_SIZE - 1) / BLOCK_SIZE);
  const unsigned n_workers = static_cast<unsigned>(std::min<std::uint64_t>(workers, blocks));
  Run run(in, out, first, opt);
  if (!run.hash.valid()) return false;
  try {
    for (unsigned i = 0; i < n_workers + 2; ++i) {
      auto r = std::make_unique<CodedRecord>();
      r->bytes = ByteBuffer(RECORD_LENGTH_SIZE + MAX_RECORD_SIZE);
      if (r->bytes.empty()) break;
      run.records.push_back(std::move(r));
      if (i >= n_workers) continue;
      auto s = std::make_unique<BlockInput>();
      s->bytes = ByteBuffer(BLOCK_SIZE);
      auto c = std::make_unique<Coder>();
      c->ctx = EncodeContext();
      if (s->bytes.empty() || !c->ctx.valid()) break;
      run.inputs.push_back(std::move(s));
      run.coders.push_back(std::move(c));
    }
    if (run.inputs.empty() || run.records.size() < 2) return false;
    for (auto it = run.inputs.rbegin(); it != run.inputs.rend(); ++it) run.free_inputs.push_back(it->get());
    for (auto it = run.records.rbegin(); it != run.records.rend(); ++it)
      run.free_records.push_back(it->get());
    run.inputs_in_order.assign(run.inputs.size(), nullptr);
    run.records_in_order.assign(run.records.size(), nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The workers write the records at their offsets into a regular file
  // whose header goes in last, unless every write must be made on this
  // thread or the file lives in memory: 1 GB compressed into ext4 took
  // 0.93x the time that way, into tmpfs 1.02-1.07x (7 CPUs, 21 pairs each).
  const std::int64_t start = header_first ? -1 : platform::tell(out);
  platform::FileInfo out_info;
  run.spread_writes = !opt.write_on_caller && start >= 0 && platform::file_info(out, out_info) &&
                      out_info.kind == platform::FileKind::regular && !platform::in_memory_file(out);
  run.next_at = start + static_cast<std::int64_t>(HEADER_SIZE);
  std::vector<std::thread> threads;
  try {
    threads.reserve(run.coders.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (auto& c : run.coders) {
    std::thread t = start_thread([&run, coder = c.get()] { run.work(*coder); });
    if (!t.joinable()) break;
    threads.push_back(std::move(t));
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
  // The records are counted (and, unless the workers write them, written)
  // in order, so the failure reported is the first in the file.
  for (std::uint64_t b = 0; st == Status::ok; ++b) {
    run.cv.wait(lock, [&] { return ready(run, b); });
    if (b >= run.end) {
      if (run.read_failed) st = Status::read_failed;
      break;
    }
    CodedRecord& r = *run.record_of(b);
    if (!r.verified) {
      st = Status::verify_failed;
      break;
    }
    if (!run.spread_writes) {
      lock.unlock();
      r.written = write_all(out, r.bytes.data(), RECORD_LENGTH_SIZE + r.clen);
      lock.lock();
    }
    if (!r.written) {
      st = Status::write_failed;
      break;
    }
    taken += r.n;
    totals.in_bytes += r.n;
    totals.out_bytes += RECORD_LENGTH_SIZE + r.clen;
    totals.busy_ms = run.clock.total();
    r.block = kNone;
    run.free_records.push_back(&r);
    run.cv.notify_all();
    if (opt.on_block) {
      lock.unlock();
      opt.on_block(totals);
      lock.lock();
    }
  }
  lock.unlock();
  join();
  // Where reading in order would have left the offset, and writing in
  // order the output's.
  platform::seek_to(in, first + static_cast<std::int64_t>(taken));
  totals.busy_ms = run.clock.total();
  if (st != Status::ok) return true;
  if (run.spread_writes && !platform::seek_to(out, run.next_at)) {
    st = Status::write_failed;
    return true;
  }
  set_content_check(h, run.hash.digest());
  marked = encode_header(h);
  return true;
}

}  // namespace kardo
