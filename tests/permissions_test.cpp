// What a restore may do to permissions and to files it does not own: the
// result takes the archive's read/write bits, is always readable and
// writable by its owner and never executable; a name that leads back to
// the archive, or to a read-only file, is refused without touching it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::TempDir;
using test::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one scope; kardo inherits it.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// x.krd holding data, made by kardo; the source file is gone afterwards.
void make_archive(const TempDir& dir, const Bytes& data) {
  write_file(dir / "x", data);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "x"}).status, 0);
  fs::remove(dir / "x");
}

TEST(RestorePermissions, FollowTheArchiveAndTheUmask) {
  TempDir dir;
  const Bytes data = test::text_bytes(20000, 1);
  make_archive(dir, data);
  const struct {
    mode_t umask, archive, restored;
  } cases[] = {
      {022, 0600, 0600}, {022, 0640, 0640}, {022, 0755, 0644}, {022, 0666, 0644},
      {022, 0400, 0600}, {022, 0444, 0644}, {077, 0644, 0600}, {000, 0777, 0666},
      // A umask that takes away the owner's bits does not lock the owner out.
      {0277, 0644, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << ", archive " << c.archive);
    fs::remove(dir / "x");
    ::chmod((dir / "x.krd").c_str(), c.archive);
    const Umask scoped(c.umask);
    ASSERT_EQ(run_kardo(dir.path(), {"-u", "x.krd"}).status, 0);
    EXPECT_EQ(mode_of(dir / "x"), c.restored);
    EXPECT_EQ(read_file(dir / "x"), data);
  }
}

TEST(RestorePermissions, ReplacedFileIsTightenedFirst) {
  TempDir dir;
  const Umask scoped(022);
  const Bytes data = test::text_bytes(20000, 2);
  make_archive(dir, data);
  ::chmod((dir / "x.krd").c_str(), 0600);
  write_file(dir / "x", Bytes(100000, 'o'));
  ::chmod((dir / "x").c_str(), 0666);
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "x.krd"}).status, 0);
  EXPECT_EQ(mode_of(dir / "x"), 0600u);
  EXPECT_EQ(read_file(dir / "x"), data);
}

TEST(RestoreRefuses, NamesThatAreNotOursToReplace) {
  const Bytes data = test::text_bytes(20000, 3);
  const struct {
    const char* name;
    void (*setup)(const TempDir&);
  } cases[] = {
      {"symbolic link to the archive", [](const TempDir& d) { fs::create_symlink("x.krd", d / "x"); }},
      {"hard link to the archive", [](const TempDir& d) { fs::create_hard_link(d / "x.krd", d / "x"); }},
      {"read-only file",
       [](const TempDir& d) {
         write_file(d / "x", test::to_bytes("mine"));
         fs::permissions(d / "x", fs::perms::owner_read);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_archive(dir, data);
    const Bytes archive = read_file(dir / "x.krd");
    c.setup(dir);
    const Bytes before = read_file(dir / "x");
    const auto r = run_kardo(dir.path(), {"-u", "x.krd"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, "\nCan't open file.\n");
    EXPECT_EQ(read_file(dir / "x.krd"), archive);
    EXPECT_EQ(read_file(dir / "x"), before);
  }
}

}  // namespace
}  // namespace kardo
