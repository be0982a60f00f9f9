// Command lines with several file names, and -t, through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <kardo/codec.h>

#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::TempDir;
using test::write_file;

// Every file of a folder with its content.
std::map<std::string, Bytes> contents(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path());
  return files;
}

// The console output with the times and speeds, which differ from run to
// run, taken out: the rest of a "Time :" or "... speed :" line, and the
// time after a progress line's percentage.
std::string without_times(const std::string& out) {
  std::string result;
  std::size_t at = 0;
  while (at < out.size()) {
    // On a last line without a terminator find_first_of gives npos, which min turns into the end
    // of the output.
    const std::size_t end = std::min(out.find_first_of("\r\n", at), out.size());
    std::string line = out.substr(at, end - at);
    const std::size_t speed = line.find(" speed : ");
    // Only a "Size : " line ended by a carriage return is progress; one ended by a newline is kept
    // whole. The 4 is the length of "%)  ", so "Size : 1 (50%)  0.2" becomes "Size : 1 (50%)  T".
    if (line.rfind("Time : ", 0) == 0)
      line = "Time : T";
    else if (speed != std::string::npos)
      line = line.substr(0, speed) + " speed : S";
    else if (line.rfind("Size : ", 0) == 0 && end < out.size() && out[end] == '\r')
      line = line.substr(0, line.find("%)  ") + 4) + "T";
    result += line;
    // The terminator is copied as it was, so a progress line and a finished line still compare as
    // different.
    if (end < out.size()) result += out[end];
    at = end + 1;
  }
  return result;
}

Bytes archive_of(const Bytes& data) {
  TempDir dir;
  write_file(dir / "x", data);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
  // function that returns Bytes.
  EXPECT_EQ(run_kardo(dir.path(), {"-c", "x"}).status, 0);
  return read_file(dir / "x.krd");
}

// Two folders holding the same files: one for the command line with every
// name, one for a command line per name.
struct Twins {
  TempDir many, single;
  void add(const std::string& name, const Bytes& data) {
    write_file(many / name, data);
    write_file(single / name, data);
  }
};

// With several names, runs are coded side by side and their output is
// printed in the order of the names: the files and the console output are
// those of one command line per name, each run's output after a line naming
// its file. Failures at the start, the middle and the end; names that meet
// (a file named twice, an archive and its source, a run's output another's
// input) keep their order.
TEST(ManyNames, EachNameIsARunOfItsOwn) {
  const Bytes a = test::text_bytes(300000, 1), b = test::text_bytes(1000, 2), c = test::random_bytes(5000, 3);
  Bytes flipped = archive_of(b);
  flipped[flipped.size() - 3] ^= 0x40;
  Bytes cut = archive_of(c);
  cut.resize(cut.size() - 10);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"compress, all good", {"-c", "a", "b", "c"}, 0},
      {"compress, the first name missing", {"-c", "missing", "a", "b"}, 255},
      {"compress, the middle name missing", {"-c5", "a", "missing", "c"}, 255},
      {"compress, the last name missing", {"-c", "a", "b", "missing"}, 255},
      {"compress, a name twice", {"-c", "a", "b", "a", "c"}, 0},
      {"compress, a file and then its archive", {"-c", "d", "d.krd", "c"}, 0},
      {"compress, an archive and then its source", {"-c", "e.krd", "a", "e"}, 0},
      {"compress, the same file by two names", {"-c", "b", "./b", "c"}, 0},
      {"restore, all good", {"-u", "a.krd", "b.krd", "c.krd"}, 0},
      {"restore, a damaged and a truncated archive among good ones",
       {"-u", "a.krd", "flipped.krd", "b.krd", "cut.krd", "c.krd"},
       255},
      {"restore, a damaged archive first and a truncated one last",
       {"-u", "flipped.krd", "a.krd", "cut.krd"},
       255},
      {"restore, one not an archive", {"-u", "b", "a.krd"}, 255},
      {"restore, an archive twice", {"-u", "b.krd", "a.krd", "b.krd"}, 0},
      {"restore, an archive and then the archive it restores", {"-u", "f.krd.krd", "f.krd", "c.krd"}, 0},
      {"test, good and damaged", {"-t", "a.krd", "cut.krd", "flipped.krd", "b.krd"}, 255},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Twins t;
    t.add("a", a);
    t.add("b", b);
    t.add("c", c);
    t.add("a.krd", archive_of(a));
    t.add("b.krd", archive_of(b));
    t.add("c.krd", archive_of(c));
    t.add("flipped.krd", flipped);
    t.add("cut.krd", cut);
    // Archives that a run of the line makes or replaces, for names that meet.
    t.add("d", b);
    t.add("e", c);
    t.add("e.krd", archive_of(a));
    t.add("f.krd.krd", archive_of(archive_of(b)));
    const auto r = run_kardo(t.many.path(), k.args);
    std::string expected;
    for (std::size_t i = 1; i < k.args.size(); ++i)
      expected += k.args[i] + ":\n" + run_kardo(t.single.path(), {k.args[0], k.args[i]}).output;
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(without_times(r.output), without_times(expected));
    EXPECT_EQ(contents(t.many.path()), contents(t.single.path()));
  }
}

// Files of more than one block among small ones: each keeps the archive, and
// the restore the content, of a run of its own.
TEST(ManyNames, LargeAndSmallFilesInOneRun) {
  Twins t;
  t.add("big", test::text_bytes(BLOCK_SIZE + 5000, 4));
  for (const char* n : {"s1", "s2", "s3", "s4"}) t.add(n, test::text_bytes(20000 + std::strlen(n) * 7, 5));
  const std::vector<std::string> names = {"s1", "s2", "big", "s3", "s4"};
  std::vector<std::string> args = {"-c"};
  args.insert(args.end(), names.begin(), names.end());
  std::string expected;
  for (const std::string& n : names) expected += n + ":\n" + run_kardo(t.single.path(), {"-c", n}).output;
  const auto r = run_kardo(t.many.path(), args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(without_times(r.output), without_times(expected));
  EXPECT_EQ(contents(t.many.path()), contents(t.single.path()));
  // And back: the restored files replace the originals with the same bytes.
  std::vector<std::string> back = {"-u"};
  for (const std::string& n : names) back.push_back(n + ".krd");
  EXPECT_EQ(run_kardo(t.many.path(), back).status, 0);
  for (const std::string& n : names) EXPECT_EQ(run_kardo(t.single.path(), {"-u", n + ".krd"}).status, 0);
  EXPECT_EQ(contents(t.many.path()), contents(t.single.path()));
}

// One thread takes over the areas and tables of the file before: files
// each smaller than the one before (one the start of the one before, one
// empty), then larger again, give the archives of runs of their own, and
// back; a damaged and a truncated archive after a larger good one still
// fail, restoring nothing of it.
TEST(ManyNames, EachFileLeavesNothingToTheNext) {
  Twins t;
  const Bytes big = test::text_bytes(200000, 6);
  const std::vector<std::pair<std::string, Bytes>> files = {{"f1", big},
                                                            {"f2", Bytes(big.begin(), big.begin() + 70000)},
                                                            {"f3", test::random_bytes(3000, 7)},
                                                            {"f4", {}},
                                                            {"f5", test::text_bytes(120000, 8)}};
  std::string names;
  for (const auto& [n, data] : files) {
    t.add(n, data);
    names += " " + n;
  }
  const std::string one = "KARDO_THREADS=1 $KARDO ";
  ASSERT_EQ(test::run_shell(t.many.path(), one + "-c" + names + " > /dev/null; echo $?").output, "0\n");
  for (const auto& f : files) ASSERT_EQ(run_kardo(t.single.path(), {"-c", f.first}).status, 0);
  EXPECT_EQ(contents(t.many.path()), contents(t.single.path()));

  Bytes flipped = archive_of(files[2].second);
  flipped[flipped.size() - 3] ^= 0x40;
  Bytes cut = archive_of(files[4].second);
  cut.resize(cut.size() - 10);
  for (TempDir* d : {&t.many, &t.single}) {
    for (const auto& f : files) fs::rename(d->path() / f.first, d->path() / (f.first + ".orig"));
    write_file(*d / "flipped.krd", flipped);
    write_file(*d / "cut.krd", cut);
  }
  const std::vector<std::string> back = {"f1.krd", "flipped.krd", "f2.krd", "cut.krd",
                                         "f3.krd", "f4.krd",      "f5.krd"};
  std::string args;
  for (const std::string& n : back) args += " " + n;
  EXPECT_EQ(test::run_shell(t.many.path(), one + "-u" + args + " > /dev/null; echo $?").output, "255\n");
  for (const std::string& n : back) run_kardo(t.single.path(), {"-u", n});
  EXPECT_EQ(contents(t.many.path()), contents(t.single.path()));
  for (const auto& [n, data] : files) EXPECT_EQ(read_file(t.many / n), data) << n;
  EXPECT_FALSE(fs::exists(t.many / "flipped"));
  EXPECT_FALSE(fs::exists(t.many / "cut"));
}

#if !defined(_WIN32)
// Runs coded side by side each have a temporary file (named, or unnamed
// and seen only among the process's open files): a SIGTERM that comes
// while several are being written leaves none behind, and the earlier
// archives stay. Four workers whatever the machine: with one, runs take
// turns and no two temporaries are ever there at once.
TEST(ManyNames, InterruptRemovesEveryTemporaryFile) {
  const Bytes earlier = test::to_bytes("earlier");
  int interrupted = 0;
  for (int attempt = 0; attempt < 3 && interrupted == 0; ++attempt) {
    TempDir dir;
    for (const char* n : {"f1", "f2", "f3", "f4", "f5", "f6"}) {
      write_file(dir / n, test::text_bytes(std::size_t{20} << 20, 7));
      write_file(dir / (std::string(n) + ".krd"), earlier);
    }
    const auto r = test::run_shell(dir.path(),
                                   "KARDO_THREADS=4 $KARDO -c f1 f2 f3 f4 f5 f6 > /dev/null & p=$!; "
                                   "while kill -0 $p 2>/dev/null; do "
                                   "n=$( (ls -d .f?.krd.?????? 2>/dev/null; "
                                   "ls -l /proc/$p/fd 2>/dev/null | grep '(deleted)') | wc -l); "
                                   "[ \"$n\" -ge 2 ] && break; done; "
                                   "kill -TERM $p; wait $p; echo \"status $?\"");
    if (r.output == "status 0\n") continue;  // it ended before the interrupt
    ++interrupted;
    EXPECT_EQ(r.output, "status 143\n");
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      EXPECT_NE(n[0], '.') << n << " left behind";
      // An archive is either the earlier one or whole: never cut short.
      if (n.ends_with(".krd") && read_file(e.path()) != earlier) {
        EXPECT_EQ(test::run_shell(dir.path(), "$KARDO -t " + n + " > /dev/null; echo $?").output, "0\n") << n;
      }
    }
  }
  EXPECT_GT(interrupted, 0) << "every run ended before its interrupt";
}
#endif

TEST(TestMode, ChecksWithoutWritingAnything) {
  const Bytes data = test::text_bytes(200000, 6);
  const Bytes good = archive_of(data);
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  Bytes cut = good;
  cut.resize(good.size() - 100);
  // The only record left out: the header's check then fails.
  const Bytes no_record(good.begin(), good.begin() + 16);
  struct Case {
    const char* what;
    Bytes archive;
    int status;
    // The expected end of the output, compared over its own length only, so the progress text
    // before it does not matter.
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"good", good, 0, "Ko/s\n\n"},
      {"a byte flipped", flipped, 255, "\nFunction error : uncompress\nFile is damaged.\n"},
      {"cut inside a record", cut, 255, "\nFunction error : uncompress\nFile is truncated.\n"},
      {"its record removed", no_record, 255, "\nFunction error : uncompress\nFile is damaged.\n"},
      {"not an archive", data, 255, "\nFile is not a KARDO archive\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    write_file(dir / "x.krd", k.archive);
    // Taken before the three runs and compared after each, so a restored file, a leftover or a
    // changed archive would be noticed.
    const auto before = contents(dir.path());
    // The same archive by name, as redirected input that can seek, and through a pipe that cannot;
    // the verdict and message must not depend on which.
    for (const char* script : {"$KARDO -t x.krd", "$KARDO -t - < x.krd", "cat x.krd | $KARDO -t -"}) {
      const auto r = test::run_shell(dir.path(), script);
      EXPECT_EQ(r.status, k.status) << script;
      EXPECT_EQ(test::tail(r.output, k.tail.size()), k.tail) << script;
      if (k.status == 0) {
        // 200000 bytes are 195.3 units of 1024, shown as 196. The carriage return makes this match
        // a progress line.
        EXPECT_NE(r.output.find("\nTesting...\nStatus : 196ko uncompressed\r"), std::string::npos);
      }
      EXPECT_EQ(contents(dir.path()), before) << script;
    }
  }
}

}  // namespace
}  // namespace kardo
