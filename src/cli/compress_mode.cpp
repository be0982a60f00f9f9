#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "archive/pending_error.h"
#include "archive/streams.h"
#include "atomic_output.h"
#include "messages.h"
#include "modes.h"
#include "workers.h"

namespace kardo {
int run_compress(ArchiveHeader& header, char level, const char* name) {
  header.level = static_cast<std::uint8_t>(level);
  FileHandle input(::open(name, O_RDONLY | O_CLOEXEC));
  struct stat source;
  if (!input.valid() || ::fstat(input.get(), &source) != 0) return fail_run(-1, SE_OPEN);

  const std::string out_name = std::string(name) + ".krd";
  AtomicOutput out(out_name.c_str(), source);
  if (!out.valid()) return fail_run(-1, SE_OPEN);
  const int fd = out.fd();
  // Room for the header, which is written once every record is. A device
  // such as /dev/null has no position to move and reports 0.
  if (::lseek(fd, static_cast<off_t>(HEADER_SIZE), SEEK_SET) < 0)
    return fail_run(FE_COMPRESS, SE_WRITE);

  print_banner();
  std::printf("Compressing...\n");
  if (compress(input.get(), fd, worker_count()) != 0) return fail_run(-1, -1);

  const auto bytes = encode_header(header);
  if (::lseek(fd, 0, SEEK_SET) < 0 || !write_all(fd, bytes.data(), bytes.size()) ||
      !out.commit())
    return fail_run(FE_COMPRESS, SE_WRITE);
  std::printf("\n");
  return 0;
}

}  // namespace kardo
