// Outputs on every system: names in any script, an earlier file replaced
// whole with nothing left beside it, the failing exit status kept whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::TempDir;
using test::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(test::utf8_of(e.path().filename()));
  return names;
}

TEST(Outputs, NamesInAnyScriptRoundTrip) {
  TempDir dir;
  const Bytes data = test::text_bytes(100000, 11);
  for (const std::string name : {"r\xC3\xA9sum\xC3\xA9 file.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                 "\xD0\xBA\xD0\xB0\xD1\x80\xD0\xB4\xD0\xBE-\xF0\x9F\x93\xA6"}) {
    SCOPED_TRACE(name);
    write_file(dir.path() / test::path_of(name), data);
    ASSERT_EQ(run_kardo(dir.path(), {"-c", name}).status, 0);
    fs::remove(dir.path() / test::path_of(name));
    ASSERT_EQ(run_kardo(dir.path(), {"-u", name + ".krd"}).status, 0);
    EXPECT_EQ(read_file(dir.path() / test::path_of(name)), data);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{name, name + ".krd"}));
    fs::remove(dir.path() / test::path_of(name));
    fs::remove(dir.path() / test::path_of(name + ".krd"));
  }
}

TEST(Outputs, EarlierFilesAreReplacedWholeWithNothingLeftBeside) {
  TempDir dir;
  const Bytes data = test::random_bytes(70000, 12);
  write_file(dir / "f", data);
  write_file(dir / "f.krd", Bytes(300000, 'q'));
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  const Bytes archive = read_file(dir / "f.krd");
  EXPECT_LT(archive.size(), 300000u);
  // Restoring over an earlier, longer file leaves exactly the content.
  write_file(dir / "f", Bytes(500000, 'z'));
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "f.krd"}).status, 0);
  EXPECT_EQ(read_file(dir / "f"), data);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f", "f.krd"}));

  // A failed restore leaves the earlier file as it was, and no temporary.
  Bytes damaged = archive;
  damaged.resize(damaged.size() - 3);
  write_file(dir / "g.krd", damaged);
  write_file(dir / "g", Bytes(10, 'g'));
  EXPECT_EQ(run_kardo(dir.path(), {"-u", "g.krd"}).status, 255);
  EXPECT_EQ(read_file(dir / "g"), Bytes(10, 'g'));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f", "f.krd", "g", "g.krd"}));
}

TEST(Outputs, FailureStatusIsMinusOne) {
  TempDir dir;
  const auto r = run_kardo(dir.path(), {"-c", "missing"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "\nCan't open file.\n");
}

}  // namespace
}  // namespace kardo
