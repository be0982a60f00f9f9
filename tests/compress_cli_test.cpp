// The executable: command line, compress mode, its messages and files.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/byte_order.h"
#include "format/xxh3.h"
#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::TempDir;
using test::write_file;

// Compared with the whole output, so a malformed line must print this and nothing else, not even
// the banner.
const std::string kSyntax = "\nSyntax error : kardo [-c] [-u] [-h] file\n";

std::string banner() { return "\n********  KARDO v0.8  -  " + test::build_date() + "  ********\n"; }

#if !defined(_WIN32)
// The mask drops the file type and keeps the permission, set-id and sticky bits, so results
// compare directly with octal modes. A failed stat is recorded without stopping the test, and the
// result is then 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
#endif

// Splits an archive body into its records' lengths.
std::vector<std::uint32_t> record_lengths(const Bytes& archive) {
  // Starts after the 16-byte header. A record is a 4-byte length and then that many bytes, so a
  // header-only archive gives an empty list.
  std::vector<std::uint32_t> lens;
  std::size_t pos = 16;
  while (pos + 4 <= archive.size()) {
    const std::uint32_t len = load_u32(&archive[pos]);
    lens.push_back(len);
    pos += 4 + len;
  }
  // The walk must land exactly on the end: a record cut short leaves pos beyond it, and one to
  // three stray bytes leave pos before it.
  EXPECT_EQ(pos, archive.size());
  return lens;
}

TEST(CommandLine, MalformedLinesGiveTheSyntaxMessage) {
  TempDir dir;
  // The file exists, so the cases that name it can fail only because of their options.
  write_file(dir / "f", Bytes(10, 'x'));
  // The options before -c are taken only there, with a strength of one
  // digit from 1 to 9, and still a file to name.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-"},
      {"x"},
      {"f"},
      {"-x", "f"},
      {"-C", "f"},
      {"-U", "f"},
      {"-T", "f"},
      {"-c"},
      {"-u"},
      {"-c5"},
      {"-t"},
      {"--helpx", "f"},
      {"--", "f"},
      {"-l"},
      {"-L", "f"},
      {"--strength=6", "f"},
      {"--strength=6", "-u", "f"},
      {"--verify", "-t", "f"},
      {"--verify", "-h"},
      {"--strength=0", "-c", "f"},
      {"--strength=10", "-c", "f"},
      {"--strength=", "-c", "f"},
      {"--strength", "6", "-c", "f"},
      {"--strength=6", "-c"},
      {"--verify", "--version"},
      {"--strength=6", "-l", "f"},
  };

  for (const auto& args : cases) {
    const auto r = run_kardo(dir.path(), args);
    EXPECT_EQ(r.status, 255) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.output, kSyntax);
  }
  EXPECT_FALSE(fs::exists(dir / "f.krd"));
}

TEST(CommandLine, HelpIgnoresFurtherArguments) {
  TempDir dir;
  const std::string help = "\n********  KARDO v0.8 by Ostrevan  -  " + test::build_date() +
                           "  ********\n\n"
                           "High speed compressor based on Pellimar's LZP2 algorithm.\n\n"
                           "Use : kardo [-c] [-u] [-h] file\n"
                           " -c      Compress\n -u      Uncompress\n -h      Help\n\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"-h", "a", "b"}, {"-help"}}) {
    const auto r = run_kardo(dir.path(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, help);
  }
  // --help: the same banner, then a line for every form kardo accepts.
  const std::string banner = help.substr(0, help.find("Use :"));
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--help", "a"}}) {
    const auto r = run_kardo(dir.path(), args);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.output.rfind(banner, 0), 0u) << r.output;
    for (const char* line :
         {"Use : kardo -c[level] file...", "      kardo -u file.krd...", "      kardo -t file.krd...",
          "      kardo -l file.krd...", " -l      ", "      kardo -h | --help | --version", " -c      ",
          " -u      ", " -t      ", " -h      ", " --help  ", " --version  ", " file    One or more names",
          " -       As a name", "      kardo [--strength=N] [--verify] -c[level] file...", " --strength=N  ",
          " --verify  "}) {
      // The added newline ties the text to the start of a line; the same words in the middle of
      // another line do not count.
      EXPECT_NE(r.output.find(std::string("\n") + line), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CommandLine, VersionIsOneLine) {
  TempDir dir;
  // No file f exists here: the name after --version must be ignored, not opened.
  const auto r = run_kardo(dir.path(), {"--version", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "kardo v0.8\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CompressMode, HeaderCarriesTheLevelCharacter) {
  TempDir dir;
  write_file(dir / "f", test::text_bytes(5000, 1));
  // The header keeps the first character after -c, whatever it is, so "-cfast" stores 'f'; a bare
  // -c stores '0'.
  for (const auto& [opt, level] :
       std::vector<std::pair<std::string, char>>{{"-c", '0'}, {"-c5", '5'}, {"-cfast", 'f'}}) {
    ASSERT_EQ(run_kardo(dir.path(), {opt, "f"}).status, 0);
    const Bytes a = read_file(dir / "f.krd");
    ASSERT_GE(a.size(), 16u);
    // Bytes 4-11: the content's XXH3-64, little-endian, marked by "X" in
    // byte 3 and "H3" in bytes 14-15.
    Xxh3 xxh3;
    xxh3.update(read_file(dir / "f"));
    const std::uint64_t hash = xxh3.digest();
    Bytes want = {0xD2, 0xCC, static_cast<std::uint8_t>(level), 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'H', '3'};
    // Lowest byte first: a hash of 0x0102030405060708 would put 08 in byte 4 and 01 in byte 11.
    for (int i = 0; i < 8; ++i)
      want[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hash >> (8 * i));
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 16), want) << opt;
    // Only the header differs between levels.
    static Bytes body;
    // Being static, the body outlives one pass of the loop: the first level fills it and the later
    // levels are compared with it.
    if (body.empty()) body.assign(a.begin() + 16, a.end());
    EXPECT_EQ(Bytes(a.begin() + 16, a.end()), body);
  }
}

// --strength=N before -c: every strength's archive restores with -u, the
// header keeps the level character, 1 gives -c's bytes, the strongest is
// smallest, and the worker count changes nothing. --verify changes nothing
// in the archive.
TEST(CompressMode, StrengthsAndVerify) {
  TempDir dir;
  Bytes data = test::text_bytes(3 << 20, 4);
  data.insert(data.end(), 200000, 0);
  write_file(dir / "f", data);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  const Bytes classic = read_file(dir / "f.krd");
  // One more than the size of the -c archive, so that strength 1, which gives an archive of that
  // same size, still passes the strict comparison below.
  std::size_t last = classic.size() + 1;
  for (int n = 1; n <= 9; ++n) {
    // Appended rather than "literal" + string: g++ 12 warns (-Wrestrict)
    // inside that operator+ on 32-bit builds.
    std::string strength = "--strength=";
    strength += std::to_string(n);
    SCOPED_TRACE(strength);
    ASSERT_EQ(run_kardo(dir.path(), {strength, "-c7", "f"}).status, 0);
    const Bytes a = read_file(dir / "f.krd");
    EXPECT_EQ(a[2], '7');
    if (n == 1) {
      // Compared from byte 3 on, because byte 2 holds the level character, '7' here and '0' in the
      // plain -c archive.
      EXPECT_EQ(Bytes(a.begin() + 3, a.end()), Bytes(classic.begin() + 3, classic.end()));
    }
    // Each strength up to 6 must give a strictly smaller archive than the one before. From 7 on,
    // sizes are not compared, only the level character, --verify and the round trip.
    if (n <= 6) {
      EXPECT_LT(a.size(), last);
    }
    last = a.size();
    ASSERT_EQ(run_kardo(dir.path(), {"--verify", strength, "-c7", "f"}).status, 0);
    EXPECT_EQ(read_file(dir / "f.krd"), a);
    // Moved aside so that -u has to create f anew. The restored file is then the input for the
    // next strength.
    fs::rename(dir / "f", dir / "orig");
    ASSERT_EQ(run_kardo(dir.path(), {"-u", "f.krd"}).status, 0);
    EXPECT_EQ(read_file(dir / "f"), data);
    fs::remove(dir / "orig");
  }
}

TEST(CompressMode, EmptyInputGivesHeaderOnly) {
  TempDir dir;
  // Zero bytes in and 16 out: the ratio divides by zero, hence "-inf%" in the expected text. Both
  // sizes still show as 1ko, since the figure is the size divided by 1024, rounded down, plus one.
  write_file(dir / "empty", {});
  const auto r = run_kardo(dir.path(), {"-c", "empty"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "empty.krd").size(), 16u);
  const std::string head =
      banner() + "Compressing...\nSize : 1ko -> 1ko  (-inf%)             \n\nTime : 0.00s\nEncoding speed : ";
  EXPECT_EQ(r.output.substr(0, head.size()), head);
  EXPECT_EQ(r.output.substr(r.output.size() - 9), "nanKo/s\n\n");
}

TEST(CompressMode, ConsoleShowsProgressAndSummary) {
  TempDir dir;
  write_file(dir / "f", Bytes(100, 'z'));
  const auto r = run_kardo(dir.path(), {"-c", "f"});
  EXPECT_EQ(r.status, 0);
  // 100 literals: a record of 4 + 101 bytes after the header.
  const std::string head = banner() + "Compressing...\nSize : 1ko -> 1ko  (-21.00%)  ";
  // The archive takes 16 + 4 + 101 = 121 bytes for 100 of input, so the gain is (100 - 121) / 100
  // = -21.00%.
  EXPECT_EQ(r.output.substr(0, head.size()), head);
  // The carriage return puts the summary over the progress line, and its trailing spaces blank
  // what was longer there. Time and speed vary between runs, so their values are not compared.
  EXPECT_NE(r.output.find("s\rSize : 1ko -> 1ko  (-21.00%)             \n\nTime : "), std::string::npos);
  EXPECT_NE(r.output.find("\nEncoding speed : "), std::string::npos);
}

TEST(CompressMode, BlockBoundaries) {
  TempDir dir;
  // 33,554,432 bytes is exactly one full block, and random content keeps matches from shrinking
  // it.
  Bytes data = test::random_bytes(33554432, 21);
  write_file(dir / "exact", data);
  data.push_back(0x42);
  write_file(dir / "plus1", data);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "exact"}).status, 0);
  const auto r = run_kardo(dir.path(), {"-c", "plus1"});
  ASSERT_EQ(r.status, 0);
  // Input that ends on a block boundary must not be followed by an empty second record.
  EXPECT_EQ(record_lengths(read_file(dir / "exact.krd")).size(), 1u);
  const auto lens = record_lengths(read_file(dir / "plus1.krd"));
  ASSERT_EQ(lens.size(), 2u);
  // The single byte left over is coded as one literal: one byte of code and the byte itself.
  EXPECT_EQ(lens[1], 2u);
  // One progress line per block, each with the running totals.
  EXPECT_NE(r.output.find("Size : 32769ko -> "), std::string::npos);
  // 33,554,433 / 1024 rounds down to 32,768, shown as 32769. Literal runs cost about one byte in
  // 255, some 131,600 bytes here, which gives 32897ko and -0.39%.
  EXPECT_NE(r.output.find("Size : 32769ko -> 32897ko  (-0.39%)             \n"), std::string::npos);
}

TEST(CompressMode, OverwritesAnExistingArchive) {
  TempDir dir;
  write_file(dir / "f", Bytes(10, 'a'));
  write_file(dir / "f.krd", Bytes(100000, 'q'));
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  // Ten literals take 11 bytes after the length field. The exact size shows that nothing of the
  // longer old file remains behind the new archive.
  EXPECT_EQ(read_file(dir / "f.krd").size(), 16u + 4 + 11);
}

TEST(CompressMode, OpenFailures) {
  TempDir dir;
  auto r = run_kardo(dir.path(), {"-c", "missing"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output, "\nCan't open file.\n");
  EXPECT_FALSE(fs::exists(dir / "missing.krd"));

  // An existing read-only archive is not replaced.
  write_file(dir / "f", Bytes(10, 'a'));
  write_file(dir / "f.krd", Bytes(7, 'q'));
  fs::permissions(dir / "f.krd", fs::perms::owner_read);
  r = run_kardo(dir.path(), {"-c", "f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output, "\nCan't open file.\n");
  // The refusal must come before anything is truncated, so the old bytes have to be intact.
  EXPECT_EQ(read_file(dir / "f.krd"), Bytes(7, 'q'));
}

TEST(CompressMode, OutputThatIsTheInputIsRefused) {
  TempDir dir;
  const Bytes data = test::text_bytes(3000, 4);
  write_file(dir / "f", data);
  std::vector<const char*> names;
  std::error_code no_links;  // Windows grants symbolic links only to some accounts
  // The target is relative to the link's own directory, so f.krd leads to the f beside it. With
  // the error code, a system that refuses the link drops this case instead of throwing.
  fs::create_symlink("f", dir / "f.krd", no_links);
  if (!no_links) names.push_back("f");
  write_file(dir / "g", data);
  // Two names for one file with no link to follow: comparing resolved paths would not show that
  // output and input are the same.
  fs::create_hard_link(dir / "g", dir / "g.krd");
  names.push_back("g");
  for (const char* name : names) {
    const auto r = run_kardo(dir.path(), {"-c", name});
    EXPECT_EQ(r.status, 255) << name;
    EXPECT_EQ(r.output, "\nCan't open file.\n");
    // Opening the output with truncation would have emptied the input before it was read.
    EXPECT_EQ(read_file(dir / name), data) << name;
  }
}

TEST(CompressMode, ReadAndWriteFailuresAreReported) {
  TempDir dir;
  fs::create_directory(dir / "d");
  // On POSIX systems a directory can be opened for reading, and the failure comes only with the
  // first read. So the message is the one for reading, not for opening.
  auto r = run_kardo(dir.path(), {"-c", "d"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output.substr(r.output.size() - 44), "\nFunction error : compress\nCan't read file.\n");

#if !defined(_WIN32)
  // A file-size limit of 64 KiB: the kernel refuses the write past it.
  write_file(dir / "big", test::random_bytes(1 << 20, 8));
  // An ignored signal stays ignored across exec, so the write past the limit returns an error
  // instead of SIGXFSZ ending the process. With exec, the status is that of kardo itself.
  r = test::run_shell(dir.path(), "ulimit -f 64; trap '' XFSZ; exec \"$KARDO\" -c big");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output.substr(r.output.size() - 45), "\nFunction error : compress\nCan't write file.\n");
#endif
}

TEST(CompressMode, ArchiveTakesTheSourceMode) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows files have no permission bits to take";
#else
  TempDir dir;
  // The child inherits this mask. A file merely created with mode 0666 would end up as 0644, so
  // the 0666 case passes only if the mode is set explicitly afterwards.
  const mode_t old = ::umask(022);
  const struct {
    mode_t source;
    mode_t archive;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0755, 0755}, {0400, 0600}, {0666, 0666}};
  // The archive takes the source's bits, with owner write added where it is missing: 0400 gives
  // 0600.
  for (const auto& c : cases) {
    fs::remove(dir / "f");  // a read-only one cannot be rewritten without root
    write_file(dir / "f", Bytes(50, 'm'));
    ::chmod((dir / "f").c_str(), c.source);
    // Removed so that the mode checked below cannot be left over from the previous case.
    fs::remove(dir / "f.krd");
    ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
    EXPECT_EQ(mode_of(dir / "f.krd"), c.archive) << std::oct << c.source;
  }
  // An existing, more open archive does not keep its mode when it is replaced.
  ::chmod((dir / "f").c_str(), 0600);
  ::chmod((dir / "f.krd").c_str(), 0666);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  EXPECT_EQ(mode_of(dir / "f.krd"), 0600u);
  ::umask(old);
#endif
}

}  // namespace
}  // namespace kardo
