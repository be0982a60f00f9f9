// Outputs on every system: names in any script, an earlier file replaced
// whole with nothing left beside it, the failing exit status kept whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::TempDir;
using test::write_file;

// The names directly inside dir, as a set in UTF-8, so that one comparison covers the whole
// folder: a missing output and a stray temporary both show. The interrupt test also polls it to
// see when writing has begun.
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
    // With the source gone, the content read back below has to come from the archive.
    fs::remove(dir.path() / test::path_of(name));
    ASSERT_EQ(run_kardo(dir.path(), {"-u", name + ".krd"}).status, 0);
    EXPECT_EQ(read_file(dir.path() / test::path_of(name)), data);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{name, name + ".krd"}));
    // The next name needs an empty folder again, since the listing above is compared with exactly
    // two entries.
    fs::remove(dir.path() / test::path_of(name));
    fs::remove(dir.path() / test::path_of(name + ".krd"));
  }
}

TEST(Outputs, EarlierFilesAreReplacedWholeWithNothingLeftBeside) {
  TempDir dir;
  const Bytes data = test::random_bytes(70000, 12);
  write_file(dir / "f", data);
  // Longer than the new archive, so a write that kept the old tail would leave the size at 300000
  // and fail the check below.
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
  // Without its last three bytes the archive can't be restored in full, so the run has to fail
  // with g already in place.
  damaged.resize(damaged.size() - 3);
  write_file(dir / "g.krd", damaged);
  write_file(dir / "g", Bytes(10, 'g'));
  EXPECT_EQ(run_kardo(dir.path(), {"-u", "g.krd"}).status, 255);
  EXPECT_EQ(read_file(dir / "g"), Bytes(10, 'g'));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f", "f.krd", "g", "g.krd"}));
}

TEST(Outputs, TakeTheModificationTimeOfTheirSource) {
  TempDir dir;
  write_file(dir / "f", test::text_bytes(5000, 14));
  // 400 days back, far from the time of the run, so an output that merely kept its creation time
  // could not match.
  const auto past = fs::last_write_time(dir / "f") - std::chrono::hours(24 * 400);
  fs::last_write_time(dir / "f", past);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  EXPECT_EQ(fs::last_write_time(dir / "f.krd"), past);
  fs::remove(dir / "f");
  ASSERT_EQ(run_kardo(dir.path(), {"-u", "f.krd"}).status, 0);
  EXPECT_EQ(fs::last_write_time(dir / "f"), past);
}

TEST(Outputs, FailureStatusIsMinusOne) {
  TempDir dir;
  const auto r = run_kardo(dir.path(), {"-c", "missing"});
  // The whole value, where the other tests compare status with its low eight bits: -1 & 0xFF is
  // 255.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.output, "\nCan't open file.\n");
}

#if defined(_WIN32)
// Ctrl-C as Windows delivers it: a thread started in the process at the
// console's control routine, which calls the handlers the program set.
TEST(Outputs, InterruptLeavesTheEarlierFileAndNoTemporary) {
  TempDir dir;
  // Large enough that the run is still going when the event comes.
  write_file(dir / "big", test::random_bytes(std::size_t{96} << 20, 13));
  write_file(dir / "big.krd", Bytes(1000, 'e'));
  ::SetEnvironmentVariableW(L"KARDO_THREADS", L"1");
  // CreateProcessW may write to its command line, so it gets a modifiable string, not a literal.
  std::wstring line = L"kardo.exe -c big";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring program = test::path_of(KARDO_EXE).wstring();
  // The null environment makes the child inherit this process's, so KARDO_THREADS has to be set
  // before this call and can be cleared right after it.
  ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               dir.path().c_str(), &si, &pi));
  ::SetEnvironmentVariableW(L"KARDO_THREADS", nullptr);
  // Once the temporary file exists, the run is writing.
  bool writing = false;
  // Gives up after 20000 looks with a 1 ms sleep between them, at least 20 seconds.
  for (int i = 0; i < 20000 && !writing; ++i) {
    for (const auto& name : names_in(dir.path())) writing = writing || name.rfind(".big.krd.", 0) == 0;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(writing);
  // The address is looked up here but used in the child, which works because Windows maps
  // kernel32.dll at the same base in processes of the same architecture.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  ASSERT_NE(routine, nullptr);
  const HANDLE t =
      ::CreateRemoteThread(pi.hProcess, nullptr, 0, routine,
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(CTRL_C_EVENT)), 0, nullptr);
  // A failed check here doesn't end the test, so the child is still waited for and its handles
  // closed.
  EXPECT_NE(t, nullptr);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  if (t != nullptr) ::CloseHandle(t);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // The status Windows gives a process ended by Ctrl-C; a run that finished before the event would
  // return its own.
  EXPECT_EQ(code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
  EXPECT_EQ(read_file(dir / "big.krd"), Bytes(1000, 'e'));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"big", "big.krd"}));
}
#endif

}  // namespace
}  // namespace kardo
