// The platform layer on the system at hand: binary reads, file identity,
// offsets and positional writes, cancellable pipe reads, aligned memory,
// threads kept on CPUs of their own.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <thread>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "archive/file_io.h"
#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;

FileHandle open_name(const fs::path& p) {
  return FileHandle(platform::open_for_reading(test::utf8_of(p).c_str()));
}

// Bytes a text mode would change or stop at.
const Bytes kAwkward = {'a', '\n', 'b', '\r', '\n', 0x1A, 'c', 0x00, 0xFF, '\r', 0x1A, '\n'};

TEST(PlatformFiles, ReadsEveryByteAsItIs) {
  TempDir dir;
  for (const std::string name : {"plain", "na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC.bin"}) {
    SCOPED_TRACE(name);
    test::write_file(dir.path() / test::path_of(name), kAwkward);
    const FileHandle f = open_name(dir.path() / test::path_of(name));
    ASSERT_TRUE(f.valid());
    Bytes got(64);
    ASSERT_EQ(platform::read_full(f.get(), got.data(), got.size()),
              static_cast<std::ptrdiff_t>(kAwkward.size()));
    got.resize(kAwkward.size());
    EXPECT_EQ(got, kAwkward);
  }
  EXPECT_EQ(platform::open_for_reading(test::utf8_of(dir.path() / "missing").c_str()), -1);
}

TEST(PlatformFiles, InfoTellsKindSizeAndIdentity) {
  TempDir dir;
  test::write_file(dir / "a", Bytes(1000, 'a'));
  test::write_file(dir / "b", Bytes(1000, 'a'));
  fs::create_hard_link(dir / "a", dir / "a2");
  platform::FileInfo a, a2, b, d;
  const FileHandle fa = open_name(dir / "a"), fa2 = open_name(dir / "a2"), fb = open_name(dir / "b"),
                   fd = open_name(dir.path());
  ASSERT_TRUE(platform::file_info(fa.get(), a) && platform::file_info(fa2.get(), a2) &&
              platform::file_info(fb.get(), b) && platform::file_info(fd.get(), d));
  EXPECT_EQ(a.kind, platform::FileKind::regular);
  EXPECT_EQ(a.size, 1000u);
  EXPECT_EQ(d.kind, platform::FileKind::directory);
  EXPECT_TRUE(a.id == a2.id);
  EXPECT_FALSE(a.id == b.id);
  EXPECT_FALSE(a.id == d.id);
}

// A scratch file opened for reading and writing, the way outputs are.
int open_rw(const fs::path& p) {
  test::write_file(p, {});
#if defined(_WIN32)
  return ::_wopen(p.c_str(), _O_RDWR | _O_BINARY);
#else
  return ::open(p.c_str(), O_RDWR);
#endif
}

TEST(PlatformFiles, PositionalWritesLeaveTheOffsetAlone) {
  TempDir dir;
  const FileHandle f(open_rw(dir / "f"));
  ASSERT_TRUE(f.valid());
  const Bytes head(16, 0), body = test::random_bytes(5000, 1), mark = {'H', 'E', 'A', 'D'};
  ASSERT_TRUE(platform::write_all(f.get(), head.data(), head.size()));
  ASSERT_TRUE(platform::write_all(f.get(), body.data(), body.size()));
  EXPECT_EQ(platform::tell(f.get()), 5016);
  ASSERT_TRUE(platform::write_all_at(f.get(), mark.data(), mark.size(), 0));
  EXPECT_EQ(platform::tell(f.get()), 5016);
  // Past the end: the gap reads as zeros, the offset still stays.
  ASSERT_TRUE(platform::write_all_at(f.get(), mark.data(), mark.size(), 6000));
  EXPECT_EQ(platform::tell(f.get()), 5016);
  ASSERT_TRUE(platform::truncate_to(f.get(), 5020));
  EXPECT_EQ(platform::tell(f.get()), 5016);
  ASSERT_TRUE(platform::seek_to(f.get(), 2));
  EXPECT_EQ(platform::tell(f.get()), 2);
  EXPECT_FALSE(platform::writes_append(f.get()));

  Bytes want = mark;  // over the first 4 bytes of head
  want.resize(head.size(), 0);
  want.insert(want.end(), body.begin(), body.end());
  want.resize(5020, 0);
  EXPECT_EQ(test::read_file(dir / "f"), want);
}

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
#if defined(_WIN32)
    int fds[2];
    EXPECT_EQ(::_pipe(fds, 1 << 16, _O_BINARY), 0);
#else
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
#endif
    read_end = fds[0];
    write_end = fds[1];
  }
};

TEST(PlatformFiles, PipeReadsWaitAndGiveUpWhenCancelled) {
  Pipe p;
  FileHandle r(p.read_end), w(p.write_end);
  EXPECT_EQ(platform::tell(r.get()), -1);
  platform::FileInfo info;
  ASSERT_TRUE(platform::file_info(r.get(), info));
  EXPECT_EQ(info.kind, platform::FileKind::other);

  // Data arrives in two pieces, then the writer closes: all of it, then the end.
  std::atomic<bool> cancel{false};
  std::thread writer([&] {
    EXPECT_TRUE(platform::write_all(w.get(), kAwkward.data(), 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(platform::write_all(w.get(), kAwkward.data() + 5, kAwkward.size() - 5));
    w.close();
  });
  Bytes got(100);
  EXPECT_EQ(platform::read_full_unless(r.get(), got.data(), got.size(), cancel),
            static_cast<std::ptrdiff_t>(kAwkward.size()));
  writer.join();
  got.resize(kAwkward.size());
  EXPECT_EQ(got, kAwkward);

  // A reader waiting on a pipe nobody writes to stops once cancelled.
  Pipe q;
  FileHandle qr(q.read_end), qw(q.write_end);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.store(true);
  });
  EXPECT_EQ(platform::read_full_unless(qr.get(), got.data(), got.size(), cancel), -1);
  canceller.join();
}

TEST(PlatformMemory, AlignedAreas) {
  for (const std::size_t align : {std::size_t{64}, std::size_t{2} << 20}) {
    void* p = platform::allocate_aligned(align, align * 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    static_cast<std::uint8_t*>(p)[align * 3 - 1] = 1;
    platform::free_aligned(p);
  }
}

// Memory taken ahead keeps what was written there, whatever the bounds.
TEST(PlatformMemory, PrefaultKeepsTheBytes) {
  const std::size_t size = std::size_t{6} << 20;
  auto* p = static_cast<std::uint8_t*>(platform::allocate_aligned(std::size_t{2} << 20, size));
  ASSERT_NE(p, nullptr);
  for (std::size_t i = 0; i < size / 2; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
  platform::prefault(p + 12345, size - 20000);
  bool same = true;
  for (std::size_t i = 0; i < size / 2; ++i) same = same && p[i] == static_cast<std::uint8_t>(i * 7 + 1);
  EXPECT_TRUE(same);
  p[size - 1] = 9;
  platform::free_aligned(p);
}

TEST(PlatformProcess, SomeCpusAreUsable) { EXPECT_GE(platform::usable_cpus(), 1u); }

#if defined(__linux__)
cpu_set_t cpus_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof set, &set), 0);
  return set;
}

// The maker and a thread it starts each get one CPU of the maker's, not the
// same one, and places wrap around; a thread kept apart from the maker gets
// every CPU of the maker's but the maker's one; the maker's CPUs come back
// at the end.
TEST(PlatformProcess, ThreadPlacesKeepThreadsApartAndGiveTheMakerItsCpusBack) {
  const cpu_set_t before = cpus_of_this_thread();
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "one CPU: nothing to place";
  int maker_cpu = -1;
  {
    platform::ThreadPlaces places;
    ASSERT_EQ(places.count(), static_cast<unsigned>(CPU_COUNT(&before)));
    places.place(0);
    // The one CPU of set, which must be one of before's; -1 otherwise.
    const auto only_cpu = [&](const cpu_set_t& set) {
      int found = -1;
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) found = found == -1 && CPU_ISSET(c, &before) ? c : -2;
      return found < 0 ? -1 : found;
    };
    maker_cpu = only_cpu(cpus_of_this_thread());
    EXPECT_GE(maker_cpu, 0);
    int other = -1, wrapped = -1;
    cpu_set_t apart;
    CPU_ZERO(&apart);
    std::thread t([&] {
      places.place(1);
      other = only_cpu(cpus_of_this_thread());
      places.place(places.count());
      wrapped = only_cpu(cpus_of_this_thread());
      places.place_apart(0);
      apart = cpus_of_this_thread();
    });
    t.join();
    EXPECT_GE(other, 0);
    EXPECT_NE(other, maker_cpu);
    EXPECT_EQ(wrapped, maker_cpu);
    cpu_set_t all_but_maker = before;
    if (maker_cpu >= 0) CPU_CLR(maker_cpu, &all_but_maker);
    EXPECT_TRUE(CPU_EQUAL(&apart, &all_but_maker));
  }
  const cpu_set_t after = cpus_of_this_thread();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}
#endif

}  // namespace
}  // namespace kardo
