#include <cstddef>
#include <cstdint>
#include <span>

#include "file_io.h"
#include "format/members.h"
#include "one_block.h"
#include "ordered_writer.h"
#include "platform/platform.h"
#include "restore_engine.h"
#include "streams.h"

namespace kardo {

Status restore_archive(int in, int out, const ArchiveHeader& h, const StreamOptions& opt, Progress& totals) {
  totals = Progress{HEADER_SIZE, 0, 0};
  platform::widen_pipe(out);

  // A file of one block is read, decoded and written at once.
  {
    MemberCheck checks;
    if (const Status st = checks.begin(h); st != Status::ok) return st;
    std::uint64_t one_block_ms = 0;
    Status one_block = Status::ok;
    if (restore_small(in, out, checks.hash(), opt, totals, one_block_ms, one_block) ||
        restore_one_block(in, out, checks.hash(), opt, totals, one_block_ms, one_block)) {
      // Nothing follows the record: no workers to start for the end.
      if (one_block != Status::ok) return one_block;
      return checks.end();
    }
  }
  // Not before: the paths above read only a regular file.
  platform::widen_pipe(in);

  // One writer, in file order, in bounded pieces: placing blocks ahead of
  // the next one measured no faster, and kept many large writes to one file
  // in flight at once. It is the engine's writer thread unless every write
  // must be made on this one.
  OrderedWriter writer(out);
  if (!writer.valid()) return Status::no_memory;
  RestoreEngine engine(
      opt,
      [&writer](const std::uint8_t* p, std::size_t n) {
        return writer.write({p, n});
      },
      opt.write_on_caller ? RestoreEngine::Writer::caller : RestoreEngine::Writer::own_thread,
      [&writer] { return writer.flush(); });
  if (const Status st = engine.begin_after(h); st != Status::ok) return st;
  // A pipe's reads give up once the run has failed, so that a failed write
  // ends a run whose input has stalled.
  const Input input(in, &engine.failed());
  for (;;) {
    // Straight into the record being read.
    const std::span<std::uint8_t> room = engine.room();
    if (room.empty()) break;
    const std::ptrdiff_t got = input.read_full(room.data(), room.size());
    if (got < 0) {
      engine.fail_input(Status::read_failed);
      break;
    }
    if (got > 0 && engine.commit(static_cast<std::size_t>(got)) != Status::ok) break;
    if (static_cast<std::size_t>(got) < room.size()) break;  // the input has ended
  }
  const Status st = engine.finish();
  // What the blocks before a failure restored is sent all the same.
  if (st != Status::ok) writer.flush();
  totals = engine.totals();
  return st;
}

}  // namespace kardo
