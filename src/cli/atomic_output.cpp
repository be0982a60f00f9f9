#include "atomic_output.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "file_metadata.h"
#include "signals.h"

namespace kardo {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "dir/" of "dir/name", "" for a bare name.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a chain of symbolic links ends at (it may not exist yet), so that
// replacing it leaves the links as they are. A loop is returned as it is and
// fails when opened.
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return path;
    const std::string link(buf, static_cast<std::size_t>(n));
    path = link[0] == '/' ? link : folder_of(path) + link;
  }
  return path;
}

// Whether renaming over an existing file of another owner is allowed: a
// sticky folder (such as /tmp) lets only the file's or the folder's owner
// replace it.
bool may_replace(const std::string& target, const struct stat& existing) {
  const std::string dir = folder_of(target);
  struct stat d;
  if (::stat(dir.empty() ? "." : dir.c_str(), &d) != 0) return false;
  if (!(d.st_mode & S_ISVTX)) return true;
  const uid_t me = ::geteuid();
  return me == 0 || existing.st_uid == me || d.st_uid == me;
}

}  // namespace

bool source_status(int fd, SourceStatus& status) noexcept { return ::fstat(fd, &status) == 0; }

AtomicOutput::AtomicOutput(const char* name, const struct stat& source) : source_(source) {
  if (name[0] == '\0') return;
  target_ = follow_links(name);
  struct stat existing;
  const bool exists = ::lstat(target_.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return;
  if (exists) {
    if (same_file(existing, source) || S_ISDIR(existing.st_mode)) return;
    if (!S_ISREG(existing.st_mode)) {
      // A device or a pipe: there is nothing to replace, only to write to.
      // Write-only, so that a pipe whose reader leaves fails the run instead
      // of filling up for ever; not waiting, so that a pipe nobody reads is
      // refused at once.
      file_ = FileHandle(::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      struct stat st;
      const int flags = file_.valid() ? ::fcntl(file_.get(), F_GETFL) : -1;
      if (flags < 0 || ::fcntl(file_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
          ::fstat(file_.get(), &st) != 0 || same_file(st, source))
        file_ = FileHandle();
      way_ = Way::direct;
      return;
    }
    // Read-only, by its bits or for this user: not ours to replace.
    if ((existing.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
      return;
  }
  if (!exists || may_replace(target_, existing)) {
    const int error = create_temporary(target_);
    // Only a folder that refuses new files is a reason to write in place:
    // on a full disk that would cost the earlier file too.
    if (error == 0 || (error != EACCES && error != EPERM)) return;
  }
  if (exists) open_in_place(target_);
}

int AtomicOutput::create_temporary(const std::string& target) {
  // Hidden, named after the file it becomes, short enough for any file system.
  std::string base = target.substr(folder_of(target).size());
  if (base.size() > 200) base.resize(200);
  std::string name = folder_of(target) + "." + base + ".XXXXXX";
  if (name.size() >= PATH_MAX) return ENAMETOOLONG;

  const InterruptsBlocked blocked;
  FileHandle f(::mkostemp(name.data(), O_CLOEXEC));  // exclusive, mode 0600
  if (!f.valid()) return errno;
  if (!on_interrupt_remove(name.c_str()) || !take_owner_and_mode(f.get(), source_)) {
    const int error = errno;
    on_interrupt_nothing();
    ::unlink(name.c_str());
    return error;
  }
  file_ = std::move(f);
  temp_ = std::move(name);
  way_ = Way::replace;
  return 0;
}

bool AtomicOutput::open_in_place(const std::string& target) {
  FileHandle f(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  struct stat st;
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || same_file(st, source_) || !S_ISREG(st.st_mode))
    return false;
  // Tightened before it is emptied, so the new content is never exposed
  // under the old file's permissions.
  if (!tighten_mode(f.get(), st, source_) || ::ftruncate(f.get(), 0) != 0) return false;
  {
    const InterruptsBlocked blocked;
    on_interrupt_empty(f.get());
  }
  file_ = std::move(f);
  way_ = Way::in_place;
  return true;
}

bool AtomicOutput::commit() {
  if (way_ != Way::direct) take_times(file_.get(), source_);
  if (way_ == Way::in_place) {
    // From here on a failure empties the file by name, not by descriptor.
    const InterruptsBlocked blocked;
    on_interrupt_nothing();
  }
  if (!file_.close()) return false;
  if (way_ == Way::replace) {
    const InterruptsBlocked blocked;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    on_interrupt_nothing();
  }
  committed_ = true;
  return true;
}

AtomicOutput::~AtomicOutput() {
  if (committed_) return;
  switch (way_) {
    case Way::replace:
      if (!temp_.empty()) {
        const InterruptsBlocked blocked;
        file_.close();
        ::unlink(temp_.c_str());
        on_interrupt_nothing();
      }
      break;
    case Way::in_place: {
      // The old content is gone already; a partial result must not pass for
      // a whole one.
      const InterruptsBlocked blocked;
      if (file_.valid()) {
        if (::ftruncate(file_.get(), 0) != 0) {
          // Nothing more can be done; the run already reports its failure.
        }
      } else if (::truncate(target_.c_str(), 0) != 0) {
        // Likewise.
      }
      on_interrupt_nothing();
      break;
    }
    case Way::direct:
      break;
  }
}

}  // namespace kardo
