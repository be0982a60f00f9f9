#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "archive/pending_error.h"
#include "archive/streams.h"
#include "messages.h"
#include "modes.h"
#include "output_file.h"
#include "workers.h"

namespace kardo {
int run_compress(ArchiveHeader& header, char level, const char* name) {
  header.level = static_cast<std::uint8_t>(level);
  FileHandle input(::open(name, O_RDONLY | O_CLOEXEC));
  struct stat source;
  if (!input.valid() || ::fstat(input.get(), &source) != 0) return fail_run(-1, SE_OPEN);

  const std::string out_name = std::string(name) + ".krd";
  OutputFile out = create_output(out_name.c_str(), source);
  if (!out.file.valid()) return fail_run(-1, SE_OPEN);
  const int fd = out.file.get();
  // Room for the header, which is written once every record is.
  if (::lseek(fd, static_cast<off_t>(HEADER_SIZE), SEEK_SET) != static_cast<off_t>(HEADER_SIZE))
    return fail_run(FE_COMPRESS, SE_WRITE);

  print_banner();
  std::printf("Compressing...\n");
  if (compress(input.get(), fd, worker_count()) != 0) return fail_run(-1, -1);

  const auto bytes = encode_header(header);
  if (::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, bytes.data(), bytes.size()) ||
      !out.file.close())
    return fail_run(FE_COMPRESS, SE_WRITE);
  std::printf("\n");
  return 0;
}

}  // namespace kardo
