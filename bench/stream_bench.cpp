// Wall time of the archive functions of the C library on one file: the
// file functions against the callback streams and the buffer functions,
// the input and the output in the page cache (or on tmpfs).
//
//   stream_bench MODE INPUT OUTPUT [REPS] [WORKERS]
//
// MODE is compress_file, compress_stream, compress_buffer, uncompress_file,
// uncompress_stream or uncompress_buffer (INPUT is then an archive); or
// blocks or blocks_ctx: the first 16 MiB of INPUT in 4 KiB blocks, each
// encoded and decoded on its own, by the one-shot calls or through a
// context (OUTPUT is not used). Prints the best and the median of REPS runs
// (default 7) in milliseconds. Built against the library's header but
// calling, for the *_file and blocks modes, only functions every version
// has, so that LD_LIBRARY_PATH can point it at another build of
// libkardo.so.0 for a side-by-side run.
#include <kardo/kardo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

ptrdiff_t read_fd(void* user, void* buf, size_t size) { return ::read(*static_cast<int*>(user), buf, size); }

int write_fd(void* user, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(*static_cast<int*>(user), p, size);
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::vector<unsigned char> slurp(const char* path) {
  std::vector<unsigned char> b;
  const int fd = ::open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return b;
  b.resize(static_cast<size_t>(st.st_size));
  size_t at = 0;
  for (ssize_t n; at < b.size() && (n = ::read(fd, b.data() + at, b.size() - at)) > 0;)
    at += static_cast<size_t>(n);
  ::close(fd);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stream_bench MODE INPUT OUTPUT [REPS] [WORKERS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int reps = argc > 4 ? std::atoi(argv[4]) : 7;
  kardo_options o;
  kardo_options_init(&o, sizeof o);
  if (argc > 5) o.workers = static_cast<unsigned>(std::atoi(argv[5]));
  std::vector<unsigned char> in_bytes, out_bytes;
  if (mode.ends_with("_buffer")) {
    in_bytes = slurp(argv[2]);
    out_bytes.resize(mode == "compress_buffer" ? kardo_compress_buffer_bound(in_bytes.size())
                                               : kardo_uncompressed_bound(in_bytes.data(), in_bytes.size()));
  }
  if (mode.starts_with("blocks")) {
    in_bytes = slurp(argv[2]);
    in_bytes.resize(std::min<size_t>(in_bytes.size(), size_t{16} << 20));
  }
  constexpr size_t kSmall = 4096;
  const size_t bound = kardo_compress_bound(kSmall);
  const size_t blocks = in_bytes.size() / kSmall;
  std::vector<unsigned char> coded(blocks * bound), back(kSmall);
  std::vector<size_t> coded_size(blocks);
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    const int in = ::open(argv[2], O_RDONLY);
    const int out = ::open(argv[3], O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) return 2;
    const auto t0 = std::chrono::steady_clock::now();
    int st = -100;
    size_t written = 0;
    if (mode == "compress_file") st = kardo_compress_file(in, out, &o);
    if (mode == "uncompress_file") st = kardo_uncompress_file(in, out, &o);
    if (mode == "compress_stream")
      st = kardo_compress_stream(read_fd, const_cast<int*>(&in), write_fd, const_cast<int*>(&out), &o);
    if (mode == "uncompress_stream")
      st = kardo_uncompress_stream(read_fd, const_cast<int*>(&in), write_fd, const_cast<int*>(&out), &o);
    if (mode.starts_with("blocks")) {
      // All blocks encoded, then all decoded: one table in use at a time.
      kardo_cctx* c = mode == "blocks_ctx" ? kardo_cctx_create() : nullptr;
      kardo_dctx* d = mode == "blocks_ctx" ? kardo_dctx_create() : nullptr;
      st = KARDO_OK;
      for (size_t i = 0; i < blocks; ++i)
        coded_size[i] = c ? kardo_encode_block_ctx(c, &in_bytes[i * kSmall], kSmall, &coded[i * bound], bound)
                          : kardo_encode_block(&in_bytes[i * kSmall], kSmall, &coded[i * bound], bound);
      for (size_t i = 0; i < blocks && st == KARDO_OK; ++i) {
        st = d ? kardo_decode_block_ctx(d, &coded[i * bound], coded_size[i], back.data(), back.size(),
                                        &written)
               : kardo_decode_block(&coded[i * bound], coded_size[i], back.data(), back.size(), &written);
        if (st == KARDO_OK && std::memcmp(back.data(), &in_bytes[i * kSmall], kSmall) != 0)
          st = KARDO_ERROR_DAMAGED;
      }
      if (c) kardo_cctx_free(c);
      if (d) kardo_dctx_free(d);
    }
    if (mode == "compress_buffer")
      st = kardo_compress_buffer(in_bytes.data(), in_bytes.size(), out_bytes.data(), out_bytes.size(),
                                 &written, &o);
    if (mode == "uncompress_buffer")
      st = kardo_uncompress_buffer(in_bytes.data(), in_bytes.size(), out_bytes.data(), out_bytes.size(),
                                   &written, &o);
    const auto t1 = std::chrono::steady_clock::now();
    ::close(in);
    ::close(out);
    if (st != KARDO_OK) {
      std::fprintf(stderr, "%s: %s\n", mode.c_str(), kardo_status_string(st));
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s best %.1f ms median %.1f ms\n", mode.c_str(), ms.front(), ms[ms.size() / 2]);
  return 0;
}
