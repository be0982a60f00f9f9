#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "archive/file_io.h"
#include "archive/pending_error.h"
#include "archive/streams.h"
#include "atomic_output.h"
#include "messages.h"
#include "modes.h"
#include "workers.h"

namespace kardo {
int run_uncompress(ArchiveHeader& header, const char* name) {
  const std::size_t len = std::strlen(name);
  // The restored name drops the last four characters, whatever they are.
  if (len < 4) return fail_run(-1, SE_OPEN);
  const std::string out_name(name, len - 4);

  FileHandle input(::open(name, O_RDONLY | O_CLOEXEC));
  struct stat source;
  if (!input.valid() || ::fstat(input.get(), &source) != 0) return fail_run(-1, SE_OPEN);

  // The header is checked before the output exists, so that a file that is
  // not an archive never costs an unrelated file its content.
  std::uint8_t bytes[HEADER_SIZE];
  const ssize_t got = read_full(input.get(), bytes, HEADER_SIZE);
  if (got < 0) return fail_run(FE_UNCOMPRESS, SE_READ);
  if (got < static_cast<ssize_t>(HEADER_SIZE)) return fail_run(FE_NOT_ARCHIVE, -1);
  header = decode_header(std::span<const std::uint8_t, HEADER_SIZE>(bytes));
  if (header.magic != ARCHIVE_MAGIC) return fail_run(FE_NOT_ARCHIVE, -1);
  if (header.version != 0) return fail_run(FE_BAD_VERSION, -1);

  AtomicOutput out(out_name.c_str(), source);
  if (!out.valid()) return fail_run(-1, SE_OPEN);

  print_banner();
  std::printf("Uncompressing...\n");
  int rc = uncompress(input.get(), out.fd(), worker_count());
  if (rc == 0 && !out.commit()) {
    set_error(FE_UNCOMPRESS, SE_WRITE);
    rc = -1;
  }
  if (rc != 0) {
    report_errors();
    return -1;
  }
  std::printf("\n");
  return 0;
}

}  // namespace kardo
