// What a run carries over to the file it writes, as gzip and zstd do: the
// archive takes its source's permission bits (execute bits included, never
// setuid, setgid or sticky, always owner read and write, whatever the
// umask), access and modification times and, as root, owner and group; the
// restored file takes the archive's. And what a restore refuses to touch: a
// name that leads back to the archive, or a read-only file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/file_metadata.h"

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

struct Times {
  timespec atime, mtime;
};

Times times_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_atim, st.st_mtim};
}

void set_times(const fs::path& p, const Times& t) {
  const timespec ts[2] = {t.atime, t.mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Each row both ways: a source of that mode gives an archive of the
// expected mode, and an archive of that mode gives a restored file of it.
TEST(Metadata, PermissionBitsTravelBothWays) {
  TempDir dir;
  // The umask filters nothing: the bits are the source's.
  const Umask scoped(077);
  const Bytes data = test::text_bytes(20000, 1);
  const struct {
    mode_t source, result;
  } cases[] = {
      {0600, 0600},
      {0640, 0640},
      {0755, 0755},
      {0711, 0711},
      {0777, 0777},
      {0604, 0604},
      // Owner read and write always; never setuid, setgid or sticky.
      {0444, 0644},
      {0500, 0700},
      {04755, 0755},
      {02750, 0750},
      {01777, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.source);
    write_file(dir / "x", data);
    ASSERT_EQ(::chmod((dir / "x").c_str(), c.source), 0);
    ASSERT_EQ(run_kardo(dir.path(), {"-c", "x"}).status, 0);
    EXPECT_EQ(mode_of(dir / "x.krd"), c.result);

    fs::remove(dir / "x");
    ASSERT_EQ(::chmod((dir / "x.krd").c_str(), c.source), 0);
    ASSERT_EQ(run_kardo(dir.path(), {"-u", "x.krd"}).status, 0);
    EXPECT_EQ(mode_of(dir / "x"), c.result);
    EXPECT_EQ(read_file(dir / "x"), data);
    fs::remove(dir / "x.krd");
  }
}

TEST(Metadata, TimesTravelBothWays) {
  TempDir dir;
  write_file(dir / "x", test::text_bytes(50000, 2));
  // Nanoseconds included; access and modification times differ, so a swap shows.
  const Times source{{981173106, 123456789}, {1012654800, 987654321}};
  set_times(dir / "x", source);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "x"}).status, 0);
  Times got = times_of(dir / "x.krd");
  EXPECT_TRUE(got.atime == source.atime) << got.atime.tv_sec << "." << got.atime.tv_nsec;
  EXPECT_TRUE(got.mtime == source.mtime) << got.mtime.tv_sec << "." << got.mtime.tv_nsec;

  // The restored file takes the archive's times, not the original's.
  fs::remove(dir / "x");
  const Times archive{{1500000000, 5}, {1400000000, 999999999}};
  set_times(dir / "x.krd", archive);
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "x.krd"}).status, 0);
  got = times_of(dir / "x");
  EXPECT_TRUE(got.atime == archive.atime) << got.atime.tv_sec << "." << got.atime.tv_nsec;
  EXPECT_TRUE(got.mtime == archive.mtime) << got.mtime.tv_sec << "." << got.mtime.tv_nsec;
}

TEST(Metadata, OwnerAndGroupTravelAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  TempDir dir;
  write_file(dir / "x", test::text_bytes(5000, 3));
  ASSERT_EQ(::chmod((dir / "x").c_str(), 0640), 0);
  ASSERT_EQ(::chown((dir / "x").c_str(), 4321, 8765), 0);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "x"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x.krd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  fs::remove(dir / "x");
  ASSERT_EQ(::chown((dir / "x.krd").c_str(), 1111, 2222), 0);
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "x.krd"}).status, 0);
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1111u);
  EXPECT_EQ(st.st_gid, 2222u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A user who cannot give the new file the source's group: its group gets no
// more than the source grants to everyone.
TEST(Metadata, AnotherGroupGetsNoMoreThanOthers) {
  struct stat source {};
  source.st_gid = 100;
  const struct {
    mode_t source, other_group;
  } cases[] = {{0640, 0600},
               {0644, 0644},
               {0664, 0644},
               {0751, 0711},
               {0775, 0755},
               {0757, 0757},
               {0700, 0700},
               // The source's group may not read what others may: its members
               // would be others of a file of another group.
               {0604, 0600},
               {0606, 0602},
               {0715, 0711}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.source);
    source.st_mode = S_IFREG | c.source;
    EXPECT_EQ(platform::derived_mode(source, 100), c.source);
    EXPECT_EQ(platform::derived_mode(source, 101), c.other_group);
  }
  // The same rule in an ACL's entries: 0604 as user_obj, group_obj, other.
  platform::AccessAcl acl;
  acl.raw = {2,    0, 0, 0,                           // version
             0x01, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // user_obj rw-
             0x04, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // group_obj ---
             0x20, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF};  // other r--
  const auto other_perm = [](const platform::AccessAcl& a) { return a.raw[4 + 2 * 8 + 2]; };
  EXPECT_EQ(other_perm(platform::acl_for_copy(acl, false)), 4);
  EXPECT_EQ(other_perm(platform::acl_for_copy(acl, true)), 0);
}

// The replaced file's own, wider mode is not kept.
TEST(Metadata, ReplacedFileTakesTheArchiveMode) {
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

// An attribute's value; empty when the file has none.
std::string attribute(const fs::path& p, const char* name) {
  char buf[4096];
  const ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

constexpr const char* kAcl = "system.posix_acl_access";

// Runs a shell command line; false when it fails.
bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// A 0600 file whose ACL lets uid 65534 read it and gives the owning group
// nothing: the mode's group bits show the mask (r), which the owning group
// does not have. The archive keeps the ACL; where it cannot (a file system
// without ACLs, here a preloaded fault), its group bits come from the
// owning group's entry, never from the mask. Extended attributes travel.
TEST(Metadata, AclAndExtendedAttributesNeverWidenAccess) {
  TempDir dir;
  const Umask scoped(022);
  write_file(dir / "x", test::text_bytes(20000, 4));
  ASSERT_EQ(::chmod((dir / "x").c_str(), 0600), 0);
  if (::setxattr((dir / "x").c_str(), "user.origin", "here", 4, 0) != 0)
    GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
  if (!sh("setfacl -m u:65534:r,g::- " + (dir / "x").string() + " 2>/dev/null"))
    GTEST_SKIP() << "setfacl (Debian: acl) missing, or no ACLs on the test folder's file system";
  ASSERT_EQ(mode_of(dir / "x"), 0640u) << "the group bits show the mask";
  const std::string acl = attribute(dir / "x", kAcl);
  ASSERT_FALSE(acl.empty());

  const struct {
    const char* name;
    std::string env;
    mode_t mode;
    bool has_acl;
  } cases[] = {
      {"ACLs kept", "", 0640, true},
      {"ACLs refused", "LD_PRELOAD=" KARDO_FAULT_SHIM " KARDO_FAULT_ACL=1 ", 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "x.krd");
    const std::string asan = "ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 ";
    ASSERT_TRUE(sh("cd " + dir.path().string() + " && " + asan + c.env + KARDO_EXE " -c x > /dev/null"));
    EXPECT_EQ(mode_of(dir / "x.krd"), c.mode);
    EXPECT_EQ(attribute(dir / "x.krd", kAcl), c.has_acl ? acl : std::string());
    EXPECT_EQ(attribute(dir / "x.krd", "user.origin"), "here");
  }
}

// The names of a source's attributes are mostly read in one short call: a
// list longer than that (here about 600 bytes, the ACL's name in the
// middle) still brings the ACL and every attribute over, both ways.
TEST(Metadata, LongAttributeListsTravelWhole) {
  TempDir dir;
  const Umask scoped(022);
  write_file(dir / "x", test::text_bytes(20000, 6));
  ASSERT_EQ(::chmod((dir / "x").c_str(), 0600), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("user.an_attribute_with_a_long_name_" + std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i == names.size() / 2 && !sh("setfacl -m u:65534:r,g::- " + (dir / "x").string() + " 2>/dev/null"))
      GTEST_SKIP() << "setfacl (Debian: acl) missing, or no ACLs on the test folder's file system";
    if (::setxattr((dir / "x").c_str(), names[i].c_str(), names[i].data(), names[i].size(), 0) != 0)
      GTEST_SKIP() << "the test folder's file system keeps no extended attributes";
  }
  const std::string acl = attribute(dir / "x", kAcl);
  ASSERT_FALSE(acl.empty());
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "x"}).status, 0);
  fs::rename(dir / "x", dir / "x.orig");
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "x.krd"}).status, 0);
  for (const char* file : {"x.krd", "x"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(mode_of(dir / file), 0640u);
    EXPECT_EQ(attribute(dir / file, kAcl), acl);
    for (const std::string& n : names) EXPECT_EQ(attribute(dir / file, n.c_str()), n);
  }
}

// A folder's default ACL gives new files entries of their own; they must
// not outlive the creation, or the archive's group bits would open them.
TEST(Metadata, DefaultAclOfTheFolderGrantsNothing) {
  TempDir dir;
  fs::create_directory(dir / "out");
  if (!sh("setfacl -d -m u:65534:rwx " + (dir / "out").string() + " 2>/dev/null"))
    GTEST_SKIP() << "setfacl (Debian: acl) missing, or no ACLs on the test folder's file system";
  write_file(dir / "out" / "x", test::text_bytes(20000, 5));
  ASSERT_EQ(::chmod((dir / "out" / "x").c_str(), 0640), 0);
  ASSERT_TRUE(::removexattr((dir / "out" / "x").c_str(), kAcl) == 0 || errno == ENODATA);
  ASSERT_EQ(run_kardo(dir / "out", {"-c", "x"}).status, 0);
  EXPECT_EQ(mode_of(dir / "out" / "x.krd"), 0640u);
  EXPECT_EQ(attribute(dir / "out" / "x.krd", kAcl), "");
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
