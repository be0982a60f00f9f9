#include "platform/output.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extended_attributes.h"
#include "file_metadata.h"
#include "output_path.h"
#include "platform/interrupts.h"

namespace kardo::platform {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- the system calls, one job each

// The secret behind this process's temporary names, drawn once: a run of
// many files then makes no call per name.
std::uint64_t name_key() {
  std::uint64_t key = 0;
  if (::getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    // Early in boot: any variation will do, creation is exclusive anyway.
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    key = static_cast<std::uint64_t>(t.tv_nsec) ^ static_cast<std::uint64_t>(::getpid()) << 32;
  }
  return key;
}

// n characters (at most 10) that no other run is likely to pick, different
// at every call: the key and a count, mixed.
void fill_random(char* out, std::size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static const std::uint64_t key = name_key();
  static std::atomic<std::uint64_t> count{0};
  std::uint64_t x = key + (count.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15u;
  x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9u;
  x = (x ^ x >> 27) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  for (std::size_t i = 0; i < n && i < 10; ++i, x /= sizeof kChars - 1)
    out[i] = kChars[x % (sizeof kChars - 1)];
}

// Creates a new file `name` (its last six characters replaced) in folder,
// mode 0600, never through a link; -1 with errno set on failure.
int create_exclusive(int folder, std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    fill_random(name.data() + name.size() - 6, 6);
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// "/proc/self/fd/N", the name by which the open file fd can be linked.
struct ProcName {
  explicit ProcName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

// A new file in folder without a name (Linux's O_TMPFILE), mode 0600, that
// can be given one later (link_exclusive), its status in st; -1 where the
// system or the file system has no such files, or /proc is not there to
// link it through.
int create_unnamed(int folder, struct stat& st) {
#ifdef O_TMPFILE
  FileHandle f(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!f.valid() || ::fstat(f.get(), &st) != 0) return -1;
  // Whether /proc leads to the open file is a fact of the process, learnt
  // with its first unnamed file on each file system in turn, not per file.
  static std::atomic<std::uint64_t> proven{0};  // the device where it did, plus one
  const std::uint64_t device = static_cast<std::uint64_t>(st.st_dev) + 1;
  if (proven.load(std::memory_order_relaxed) != device) {
    struct stat through;
    if (::stat(ProcName(f.get()).text, &through) != 0 || st.st_dev != through.st_dev ||
        st.st_ino != through.st_ino)
      return -1;
    proven.store(device, std::memory_order_relaxed);
  }
  return f.release();
#else
  (void)folder;
  (void)st;
  return -1;
#endif
}

// Gives the unnamed file fd the name `name` in folder, never over another
// file; false with errno set (EEXIST: the name is taken).
bool link_unnamed(int fd, int folder, const char* name) {
#ifdef AT_EMPTY_PATH
  // The file itself where this process may link it so (root; any user on
  // Linux 6.10 and later): no walk through /proc. Refused once, then never
  // asked again.
  static std::atomic<bool> empty_path_refused{false};
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == ENOENT || errno == EPERM) empty_path_refused.store(true, std::memory_order_relaxed);
  }
#endif
  return ::linkat(AT_FDCWD, ProcName(fd).text, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the unnamed file fd the name `name` (its last six characters
// replaced) in folder; false with errno set on failure.
bool link_exclusive(int fd, int folder, std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    fill_random(name.data() + name.size() - 6, 6);
    if (link_unnamed(fd, folder, name.c_str())) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// The temporary file's name: hidden, named after the file it becomes,
// short enough for any file system.
std::string temporary_name(const std::string& final_name) {
  std::string name(1, '.');
  name.append(final_name, 0, 200).append(".XXXXXX");
  return name;
}

bool stands(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool flush_data(int fd) { return ::fsync(fd) == 0; }

// The closed temporary `name` in folder, flushed by name.
bool flush_named(int folder, const std::string& name) {
  const FileHandle f(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return f.valid() && flush_data(f.get());
}

// Renames from to `to` in folder, where no file stood when the run began:
// 1 when done, 0 when one stands there now (to be flushed for and replaced
// like any other), -1 on failure. The rename itself refuses to replace,
// which spares looking the name up again.
int rename_new(int folder, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 1;
  if (errno == EEXIST) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  // A file system that cannot refuse: looked up first.
  if (stands(folder, to)) return 0;
  return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 1 : -1;
}

// A rename reaches the disk with its folder. The folder is open only as a
// path (it may be unreadable), so it is opened again to be flushed; a folder
// that cannot be read or flushed keeps the rename as the file system does.
void flush_folder(int folder) {
  const FileHandle dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid() && ::fsync(dir.get()) != 0) {
    // The result is in place; only its durability is the file system's.
  }
}

bool writable_by_caller(int folder, const std::string& name) {
  return ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

struct SourceStatus::Data {
  struct stat st;
  // open(): the folder part of its name ("dir/", or "" for the current
  // folder) and that folder as it was walked.
  std::string folder_path;
  WalkedFolder folder;
};

SourceStatus::SourceStatus() : data_(std::make_unique<Data>()) {}

SourceStatus::~SourceStatus() = default;

bool SourceStatus::read(int fd) noexcept { return ::fstat(fd, &data_->st) == 0; }

int SourceStatus::open(const char* name) {
  std::string folder, base;
  split_path(name, folder, base);
  FileHandle file;
  if (base.empty()) {
    // A name that ends in a slash names no file to write beside.
    file = FileHandle(::open(name, O_RDONLY | O_CLOEXEC));
  } else {
    WalkedFolder walked;
    if (walk_folder(AT_FDCWD, folder, walked) != 0) return -1;
    file = FileHandle(::openat(walked.fd.get(), base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid() && errno == ELOOP) {
      // A final link is followed for reading, as before; one the
      // protected-symlink rule refuses leaves no output beside it, as a
      // folder's link does: its target may lie where its owner cannot read.
      // A name that is no link any more was swapped meanwhile, and may be
      // swapped back before the open below: refused too.
      struct stat dir, link;
      if (::fstat(walked.fd.get(), &dir) != 0 ||
          ::fstatat(walked.fd.get(), base.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(link.st_mode) || !may_follow(dir, link))
        walked.refused_link = true;
      file = FileHandle(::openat(walked.fd.get(), base.c_str(), O_RDONLY | O_CLOEXEC));
    }
    data_->folder_path = std::move(folder);
    data_->folder = std::move(walked);
  }
  return file.valid() && read(file.get()) ? file.release() : -1;
}

// Normally a new temporary file beside the final one (in the folder of a
// symbolic link's target), renamed over the final name by commit(); where
// the file system allows, it has no name until commit() links it in. All of
// it happens in the folder as it was opened, whatever is renamed meanwhile.
// A device or pipe under the output name, or a link to one, is written
// directly; an existing writable file in a folder that refuses new files is
// written in place and emptied if the run fails.
class AtomicOutput::State {
 public:
  // Links that are not to be followed: output_path.h. The new file's owner,
  // mode, ACL and extended attributes: file_metadata.h.
  State(const char* name, int source_fd, const SourceStatus::Data& source);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool valid() const noexcept { return file_.valid(); }
  int fd() const noexcept { return file_.get(); }
  bool in_place() const noexcept { return way_ == Way::in_place; }
  bool commit();

 private:
  enum class Way { replace, in_place, direct };
  enum : int { kFailed = -1 };

  // 0, an errno value from creating the file, or kFailed when a later step
  // on the new file failed.
  int create_temporary();
  bool open_in_place();
  bool open_direct();

  OutputPlace place_;
  FileHandle file_;
  Way way_ = Way::replace;
  std::string temp_;           // replace: the temporary file's name in place_.folder, once it has one
  bool unnamed_ = false;       // replace: made without a name, which commit() gives it
  struct stat unnamed_id_ {};  // that file's device and inode
  int source_fd_;
  struct stat source_ {};
  SourceAttributes source_attributes_;
  bool committed_ = false;
};

AtomicOutput::State::State(const char* name, int source_fd, const SourceStatus::Data& status)
    : source_fd_(source_fd), source_(status.st) {
  // Beside the input, in the folder it was read from.
  if (name[0] == '\0' || resolve_output(name, place_, status.folder_path, &status.folder) != 0) return;
  source_attributes_ = read_source_attributes(source_fd);
  const struct stat& existing = place_.st;
  if (place_.exists) {
    if (same_file(existing, source_) || S_ISDIR(existing.st_mode)) return;
    // A device or a pipe: there is nothing to replace, only to write to.
    if (!S_ISREG(existing.st_mode)) {
      open_direct();
      return;
    }
    // Read-only, by its bits or for this user: not ours to replace.
    if ((existing.st_mode & 0222) == 0 || !writable_by_caller(place_.folder.get(), place_.name)) return;
  }
  // The folder's bits and owner matter only for a file to replace or a
  // link's owner.
  struct stat folder {};
  if ((place_.exists || !place_.link_owners.empty()) &&
      (::fstat(place_.folder.get(), &folder) != 0 || !link_owners_may_replace(place_, folder)))
    return;
  if (!place_.exists || may_replace_in(::geteuid(), folder, existing)) {
    const int error = create_temporary();
    // Only a folder that refuses new files is a reason to write in place:
    // on a full disk, or when the new file could not be set up, that would
    // cost the earlier file too.
    if (error != EACCES && error != EPERM && error != EROFS) return;
  }
  if (place_.exists) open_in_place();
}

int AtomicOutput::State::create_temporary() {
  const int folder = place_.folder.get();
  // Unnamed where the system allows: a run that is killed or crashes then
  // leaves nothing behind; its name comes at commit().
  struct stat st;
  FileHandle f(create_unnamed(folder, st));
  if (f.valid()) {
    if (!take_owner_and_access(f.get(), st, source_, source_attributes_.acl)) return kFailed;
    copy_extended_attributes(source_fd_, source_attributes_.names, f.get());
    file_ = std::move(f);
    unnamed_ = true;
    unnamed_id_ = st;
    way_ = Way::replace;
    return 0;
  }
  std::string name = temporary_name(place_.name);
  const InterruptsBlocked blocked;
  f = FileHandle(create_exclusive(folder, name));
  if (!f.valid()) return errno;
  if (!on_interrupt_remove(folder, name.c_str()) ||
      !take_owner_and_access(f.get(), source_, source_attributes_.acl)) {
    on_interrupt_nothing();
    ::unlinkat(folder, name.c_str(), 0);
    return kFailed;
  }
  copy_extended_attributes(source_fd_, source_attributes_.names, f.get());
  file_ = std::move(f);
  temp_ = std::move(name);
  way_ = Way::replace;
  return 0;
}

bool AtomicOutput::State::open_in_place() {
  FileHandle f(::openat(place_.folder.get(), place_.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !same_file(st, place_.st) || !S_ISREG(st.st_mode) ||
      !link_owners_may_write(place_, st))
    return false;
  // Tightened before it is emptied, so the new content is never exposed
  // under the old file's permissions.
  if (!tighten_access(f.get(), st, source_, source_attributes_.acl) || ::ftruncate(f.get(), 0) != 0)
    return false;
  {
    const InterruptsBlocked blocked;
    on_interrupt_empty(f.get());
  }
  file_ = std::move(f);
  way_ = Way::in_place;
  return true;
}

bool AtomicOutput::State::open_direct() {
  // Write-only, so that a pipe whose reader leaves fails the run instead of
  // filling up for ever; not waiting, so that a pipe nobody reads is refused
  // at once. A /proc link (/dev/stdout) is followed: it names an open file.
  const int follow = place_.through_proc ? 0 : O_NOFOLLOW;
  FileHandle f(::openat(place_.folder.get(), place_.name.c_str(),
                        O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | follow));
  struct stat st;
  const int flags = f.valid() ? ::fcntl(f.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fstat(f.get(), &st) != 0 ||
      same_file(st, source_) || S_ISREG(st.st_mode) || !link_owners_may_write(place_, st))
    return false;
  // A pipe or device of a user who may not read the source (a FIFO planted
  // in /tmp) would hand them the content; one this process already holds
  // (/dev/stdout) is its caller's to give.
  if (!place_.through_proc && !owner_may_read(st, source_, source_attributes_.acl)) return false;
  file_ = std::move(f);
  way_ = Way::direct;
  return true;
}

bool AtomicOutput::State::commit() {
  if (way_ != Way::direct) take_times(file_.get(), source_);
  if (way_ == Way::in_place) {
    // From here on a failure empties the file by name, not by descriptor.
    const InterruptsBlocked blocked;
    on_interrupt_nothing();
  }
  const int folder = place_.folder.get();
  // Only a file that replaces another has something to lose in a crash.
  // Where none stood at the start, the rename finds out whether one came.
  bool replacing = way_ == Way::replace && place_.exists && stands(folder, place_.name);
  if (replacing && !flush_data(file_.get())) return false;
  {
    const InterruptsBlocked blocked;
    if (unnamed_ && !place_.exists) {
      // Nothing stood under the final name: the whole file takes it at
      // once, as a rename would give it, with no name of its own before.
      // A file that came meanwhile makes the link fail, and is then
      // replaced below like any other.
      if (link_unnamed(file_.get(), folder, place_.name.c_str())) {
        if (!file_.close()) {
          // Not whole after all: the name goes again, if it is still ours.
          struct stat now;
          if (::fstatat(folder, place_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
              same_file(now, unnamed_id_))
            ::unlinkat(folder, place_.name.c_str(), 0);
          return false;
        }
        committed_ = true;
        return true;
      }
    }
    if (unnamed_) {
      // Named only now, beside the final name, and renamed over it below.
      std::string name = temporary_name(place_.name);
      if (!link_exclusive(file_.get(), folder, name)) return false;
      temp_ = std::move(name);
      if (!on_interrupt_remove(folder, temp_.c_str())) return false;
    }
    if (!file_.close()) return false;
    if (way_ == Way::replace) {
      const auto rename_over = [&] {
        return ::renameat(folder, temp_.c_str(), folder, place_.name.c_str()) == 0 ? 1 : -1;
      };
      int done = place_.exists ? rename_over() : rename_new(folder, temp_, place_.name);
      if (done == 0) {
        replacing = true;
        done = flush_named(folder, temp_) ? rename_over() : -1;
      }
      if (done < 0) return false;
      on_interrupt_nothing();
    }
  }
  if (replacing) flush_folder(folder);
  committed_ = true;
  return true;
}

AtomicOutput::State::~State() {
  if (committed_) return;
  switch (way_) {
    case Way::replace:
      if (!temp_.empty()) {
        const InterruptsBlocked blocked;
        file_.close();
        ::unlinkat(place_.folder.get(), temp_.c_str(), 0);
        on_interrupt_nothing();
      }
      break;
    case Way::in_place: {
      // The old content is gone already; a partial result must not pass for
      // a whole one.
      const InterruptsBlocked blocked;
      if (!file_.valid())
        file_ =
            FileHandle(::openat(place_.folder.get(), place_.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file_.valid() && ::ftruncate(file_.get(), 0) != 0) {
        // Nothing more can be done; the run already reports its failure.
      }
      on_interrupt_nothing();
      break;
    }
    case Way::direct:
      break;
  }
}

AtomicOutput::AtomicOutput(const char* name, int source_fd, const SourceStatus& source)
    : state_(std::make_unique<State>(name, source_fd, source.data())) {}

AtomicOutput::~AtomicOutput() = default;

bool AtomicOutput::valid() const noexcept { return state_->valid(); }

int AtomicOutput::fd() const noexcept { return state_->fd(); }

bool AtomicOutput::in_place() const noexcept { return state_->in_place(); }

bool AtomicOutput::commit() { return state_->commit(); }

}  // namespace kardo::platform
