// The file functions of the C library as an embedder on this system calls
// them (through kardo.dll on Windows): binary data through descriptors the
// embedder opened, the same archive the program writes.
#include <kardo/kardo.h>

#include <gtest/gtest.h>

#include <filesystem>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A descriptor as the embedder's C runtime gives it.
struct Descriptor {
  int fd;
  Descriptor(const fs::path& p, bool create) {
#if defined(_WIN32)
    fd = create ? ::_wopen(p.c_str(), _O_RDWR | _O_BINARY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE)
                : ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY);
#else
    fd = create ? ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600) : ::open(p.c_str(), O_RDONLY);
#endif
  }
  ~Descriptor() {
#if defined(_WIN32)
    ::_close(fd);
#else
    ::close(fd);
#endif
  }
};

TEST(LibraryFiles, RoundTripMatchesTheProgram) {
  test::TempDir dir;
  Bytes data = test::text_bytes(3u << 20, 21);
  // Bytes a text mode would turn or stop at, all through the data.
  for (std::size_t i = 0; i < data.size(); i += 997) data[i] = i % 2 ? 0x1A : '\r';
  test::write_file(dir / "f", data);
  {
    const Descriptor in(dir / "f", false), out(dir / "lib.krd", true);
    ASSERT_GE(in.fd, 0);
    ASSERT_GE(out.fd, 0);
    kardo_options opt;
    kardo_options_init(&opt, sizeof opt);
    opt.workers = 2;
    ASSERT_EQ(kardo_compress_file(in.fd, out.fd, &opt), KARDO_OK);
  }
  ASSERT_EQ(test::run_kardo(dir.path(), {"-c", "f"}).status, 0);
  EXPECT_TRUE(test::read_file(dir / "lib.krd") == test::read_file(dir / "f.krd"));
  {
    const Descriptor in(dir / "lib.krd", false), out(dir / "back", true);
    ASSERT_EQ(kardo_uncompress_file(in.fd, out.fd, nullptr), KARDO_OK);
  }
  EXPECT_TRUE(test::read_file(dir / "back") == data);
}

TEST(LibraryFiles, BadDescriptorsAreRefused) {
  test::TempDir dir;
  test::write_file(dir / "f", Bytes(10, 'x'));
  const Descriptor in(dir / "f", false);
  EXPECT_EQ(kardo_compress_file(in.fd, -1, nullptr), KARDO_ERROR_ARGUMENT);
  EXPECT_EQ(kardo_uncompress_file(-1, in.fd, nullptr), KARDO_ERROR_ARGUMENT);
  // Not an archive: refused before anything is written.
  const Descriptor out(dir / "o", true);
  EXPECT_EQ(kardo_uncompress_file(in.fd, out.fd, nullptr), KARDO_ERROR_NOT_ARCHIVE);
  EXPECT_EQ(fs::file_size(dir / "o"), 0u);
}

}  // namespace
}  // namespace kardo
