// The executable's restore mode: naming, header checks, damaged archives
// and round trips.
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::tail;
using test::TempDir;
using test::write_file;

// Builds a 16-byte archive header: two magic bytes, the level at offset 2 and the version at
// offsets 12 and 13, low byte first. Version 1 gives 01 00 there. The other bytes stay zero.
Bytes header(std::uint8_t level = '0', std::uint16_t version = 0) {
  Bytes h(16, 0);
  h[0] = 0xD2;
  h[1] = 0xCC;
  h[2] = level;
  h[12] = static_cast<std::uint8_t>(version);
  h[13] = static_cast<std::uint8_t>(version >> 8);
  return h;
}

// Prefixes a block with its four-byte length. The length counts the block alone, so a four-byte
// block gives an eight-byte record starting 04 00 00 00.
Bytes record(const Bytes& block) {
  Bytes r(4 + block.size());
  store_u32(r.data(), static_cast<std::uint32_t>(block.size()));
  std::copy(block.begin(), block.end(), r.begin() + 4);
  return r;
}

// Adds no lengths or padding between parts, so a case can append raw bytes that form no complete
// record.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST(UncompressMode, RoundTripAndNaming) {
  TempDir dir;
  const Bytes data = test::text_bytes(300000, 3);
  write_file(dir / "data.bin", data);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "data.bin"}).status, 0);
  // Moving the source away means the comparison below can pass only if the restore recreates
  // data.bin.
  fs::rename(dir / "data.bin", dir / "original");
  const auto r = run_kardo(dir.path(), {"-u", "data.bin.krd"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "data.bin"), data);
  // The status counts units of 1024 bytes and does not round down: 300000 / 1024 is 292.97, shown
  // as 293.
  const std::string head = "\n********  KARDO v0.8  -  " + test::build_date() +
                           "  ********\nUncompressing...\nStatus : 293ko uncompressed\r\n\nTime : ";
  // Time and speed vary from run to run, so only the text around them is compared.
  EXPECT_EQ(r.output.substr(0, head.size()), head);
  EXPECT_NE(r.output.find("s\nDecoding speed : "), std::string::npos);
  EXPECT_EQ(tail(r.output, 6), "Ko/s\n\n");

  // The last four characters are dropped, whatever they are.
  fs::rename(dir / "data.bin.krd", dir / "abcdefgh");
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "abcdefgh"}).status, 0);
  EXPECT_EQ(read_file(dir / "abcd"), data);
}

TEST(UncompressMode, HeaderChecks) {
  TempDir dir;
  // A valid record, three literals that restore to "xyz", so each failure below comes from the
  // header.
  const Bytes body = record({0x03, 'x', 'y', 'z'});
  const struct {
    const char* name;
    Bytes archive;
    int status;
    std::string message;
  } cases[] = {
      {"wrong magic", cat({{0xD2, 0xCD}, Bytes(14, 0), body}), 255, "\nFile is not a KARDO archive\n"},
      {"version 1", cat({header('0', 1), body}), 255, "\nBad file version\n"},
      {"shorter than a header", {0xD2, 0xCC, '0'}, 255, "\nFile is not a KARDO archive\n"},
      {"empty file", {}, 255, "\nFile is not a KARDO archive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "x.krd", c.archive);
    write_file(dir / "x", test::to_bytes("unrelated"));
    const auto r = run_kardo(dir.path(), {"-u", "x.krd"});
    EXPECT_EQ(r.status, c.status);
    // The whole output is compared: a rejected header prints its message with no banner before it.
    EXPECT_EQ(r.output, c.message);
    // The header is checked before anything is created or truncated.
    EXPECT_EQ(read_file(dir / "x"), test::to_bytes("unrelated"));
  }
}

TEST(UncompressMode, AcceptsAnyLevelAndReservedBytes) {
  TempDir dir;
  Bytes h = header('z');
  // These are all the offsets outside the magic (0, 1), the level (2) and the version (12, 13).
  for (int i : {3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}) h[static_cast<std::size_t>(i)] = 0xA5;
  write_file(dir / "x.krd", cat({h, record({0x03, 'x', 'y', 'z'})}));
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "x.krd"}).status, 0);
  EXPECT_EQ(read_file(dir / "x"), test::to_bytes("xyz"));

  // No records at all: an empty file.
  write_file(dir / "e.krd", header());
  const auto r = run_kardo(dir.path(), {"-u", "e.krd"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(dir / "e"));
  EXPECT_EQ(fs::file_size(dir / "e"), 0u);
  // With no record restored, no Status line appears between the heading and the time.
  EXPECT_NE(r.output.find("Uncompressing...\n\n\nTime : 0.00s\nDecoding speed : "), std::string::npos);
}

TEST(UncompressMode, NamesThatGiveNoOutputName) {
  TempDir dir;
  // Each name is shorter than the four characters to be dropped. The archive itself is well
  // formed, so only the name can cause the failure.
  for (const char* name : {"abc", "ab", "a"}) {
    write_file(dir / name, cat({header(), record({0x01, 'q'})}));
    const auto r = run_kardo(dir.path(), {"-u", name});
    EXPECT_EQ(r.status, 255) << name;
    EXPECT_EQ(r.output, "\nCan't open file.\n");
  }
  // Four characters leave an empty name, which cannot be created.
  write_file(dir / ".krd", cat({header(), record({0x01, 'q'})}));
  const auto r = run_kardo(dir.path(), {"-u", ".krd"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output, "\nCan't open file.\n");
  EXPECT_EQ(run_kardo(dir.path(), {"-u", "missing.krd"}).output, "\nCan't open file.\n");
}

TEST(UncompressMode, DamagedArchivesFailAndLeaveNothingBehind) {
  TempDir dir;
  // Placed first in every case, so the damage is met in the second record, after one that is
  // sound.
  const Bytes good = record({0x04, 'a', 'b', 'c', 'd', 0x57, 0x24, 0x08});
  Bytes too_long(4);
  // Comes to 33554432 + 131586 + 2 = 33686020. Only 64 bytes follow it in its case, yet the
  // expected message is "damaged", so the length has to be judged before the missing body is
  // noticed.
  store_u32(too_long.data(), 33554432 + 33554432 / 255 + 2);
  const std::string damaged = "\nFunction error : uncompress\nFile is damaged.\n";
  const std::string truncated = "\nFunction error : uncompress\nFile is truncated.\n";
  // Input that ends early inside a length or body counts as truncated: one case promises 9 bytes
  // and holds 2. A complete record whose contents are inconsistent counts as damaged: 0x05
  // announces five literals and two follow.
  const struct {
    const char* name;
    Bytes records;
    std::string message;
  } cases[] = {
      {"length cut inside its four bytes", cat({good, {0x05, 0x00}}), truncated},
      {"body shorter than its length", cat({good, {0x09, 0, 0, 0, 0x04, 'a'}}), truncated},
      {"length larger than any block can need", cat({good, too_long, Bytes(64, 0)}), damaged},
      {"literal run past the block's end", cat({good, record({0x05, 'a', 'b'})}), damaged},
      {"table index missing its second byte", cat({good, record({0x04, 'a', 'b', 'c', 'd', 0x57})}), damaged},
      {"match before output position 4", cat({good, record({0x01, 'a', 0x00, 0x00, 0x00})}), damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "x.krd", cat({header(), c.records}));
    const auto r = run_kardo(dir.path(), {"-u", "x.krd"});
    EXPECT_EQ(r.status, 255);
    // Only the end is compared, as other output may come before the error once the header has been
    // accepted.
    EXPECT_EQ(tail(r.output, c.message.size()), c.message);
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

TEST(UncompressMode, CorpusRoundTrip) {
  const fs::path corpus = test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "corpus folder not present (set KARDO_CORPUS)";
  TempDir dir;
  for (const char* name : {"dickens", "mr", "nci", "ooffice", "osdb", "reymont", "xml"}) {
    SCOPED_TRACE(name);
    // A corpus file that is absent is passed over silently, so a partial folder still passes.
    if (!fs::exists(corpus / name)) continue;
    fs::copy_file(corpus / name, dir / name);
    // The copy can inherit read-only permissions from the corpus; these make it writable by its
    // owner.
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(run_kardo(dir.path(), {"-c", name}).status, 0);
    // Without this, the comparison could read the copied file instead of a restored one.
    fs::remove(dir / name);
    ASSERT_EQ(run_kardo(dir.path(), {"-u", std::string(name) + ".krd"}).status, 0);
    // A plain boolean check keeps file contents out of the failure message.
    EXPECT_TRUE(read_file(dir / name) == read_file(corpus / name));
    fs::remove(dir / name);
    fs::remove(dir / (std::string(name) + ".krd"));
  }
}

}  // namespace
}  // namespace kardo
