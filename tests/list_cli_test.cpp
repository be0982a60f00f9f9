// kardo -l: a line per archive (and per member of an appended one), a total
// for several names, and status 255 when one cannot be listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kardo {
namespace {

using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::TempDir;
using test::write_file;

constexpr const char* kHead = "Members  Records      Compressed        Restored   Ratio  Check  Name\n";
constexpr std::size_t kBlock = std::size_t{32} << 20;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST(ListMode, TableOfOutputs) {
  TempDir dir;
  // Random bytes code as one literal run: 1,000 bytes into a record of
  // 4 + 1,004 bytes, so the archive has 1,024.
  write_file(dir / "r", test::random_bytes(1000, 1));
  write_file(dir / "e", {});
  write_file(dir / "big", test::text_bytes(kBlock + 3000, 2));
  for (const char* f : {"r", "e", "big"}) ASSERT_EQ(run_kardo(dir.path(), {"-c", f}).status, 0);
  const Bytes r = read_file(dir / "r.krd"), e = read_file(dir / "e.krd"), big = read_file(dir / "big.krd");
  ASSERT_EQ(r.size(), 1024u);
  Bytes unmarked_r = r;
  for (std::size_t i : {3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}) unmarked_r[i] = 0;
  write_file(dir / "app.krd", cat({r, e, unmarked_r}));
  write_file(dir / "cut.krd", Bytes(r.begin(), r.end() - 1));
  write_file(dir / "plain", {'a', 'b'});
  const std::string big_size = std::to_string(big.size());

  const struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-l", "r.krd"},
       0,
       std::string(kHead) + "      1        1            1024            1000   0.977  XXH3   r.krd\n"},
      {{"-l", "e.krd"},
       0,
       std::string(kHead) + "      1        0              16               0   0.000  XXH3   e.krd\n"},
      // Two records: the first a whole block, the last measured.
      {{"-l", "big.krd"},
       0,
       std::string(kHead) + "      1        2  " + std::string(14 - big_size.size(), ' ') + big_size +
           "        33557432  "},
      {{"-l", "app.krd"},
       0,
       std::string(kHead) +
           "      3        2            2064            2000   0.969  some   app.krd\n"
           "               1            1024            1000   0.977  XXH3     member 1 at 0\n"
           "               0              16               0   0.000  XXH3     member 2 at 1024\n"
           "               1            1024            1000   0.977  none     member 3 at 1040\n"},
      {{"-l", "r.krd", "e.krd"},
       0,
       std::string(kHead) +
           "      1        1            1024            1000   0.977  XXH3   r.krd\n"
           "      1        0              16               0   0.000  XXH3   e.krd\n" +
           std::string(77, '-') +
           "\n      2        1            1040            1000   0.962  XXH3   2 files\n"},
      {{"-l", "cut.krd", "plain", "missing", "r.krd"},
       255,
       std::string(kHead) +
           "cut.krd: File is truncated.\n"
           "plain: File is not a KARDO archive\n"
           "missing: Can't open file.\n"
           "      1        1            1024            1000   0.977  XXH3   r.krd\n" +
           std::string(77, '-') +
           "\n      1        1            1024            1000   0.977  XXH3   1 file\n"},
      {{"-l"}, 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto got = run_kardo(dir.path(), c.args);
    EXPECT_EQ(got.status, c.status);
    if (c.args.size() == 1) continue;  // the syntax message
    // The big archive's ratio depends on the encoder: compared up to it.
    if (c.args[1] == "big.krd") {
      EXPECT_EQ(got.output.substr(0, c.output.size()), c.output);
    } else {
      EXPECT_EQ(got.output, c.output);
    }
  }
}

}  // namespace
}  // namespace kardo
