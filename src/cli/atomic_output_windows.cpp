// AtomicOutput where the platform's output functions do the work: no owners
// or permission bits to carry over, no links to follow by hand (the system
// follows them when a file is opened).
#include "atomic_output.h"
#include "platform/output.h"
#include "signals.h"

namespace kardo {

bool source_status(int fd, SourceStatus& status) noexcept { return platform::file_info(fd, status); }

AtomicOutput::AtomicOutput(const char* name, int, const SourceStatus& source) : source_(source) {
  if (name[0] == '\0') return;
  target_ = name;
  platform::FileInfo existing;
  const platform::Probe probe = platform::probe_file(name, existing);
  if (probe == platform::Probe::failed) return;
  if (probe == platform::Probe::found) {
    if (existing.id == source.id || existing.kind == platform::FileKind::directory) return;
    if (existing.kind == platform::FileKind::other) {
      // A device (NUL, CON...): nothing to replace, only to write to.
      file_ = FileHandle(platform::open_for_writing(name));
      platform::FileInfo opened;
      if (!file_.valid() || !platform::file_info(file_.get(), opened) || opened.id == source.id)
        file_ = FileHandle();
      way_ = Way::direct;
      return;
    }
    if (existing.read_only) return;  // not ours to replace
  }
  const InterruptsBlocked blocked;
  std::string temp;
  FileHandle f(platform::create_temporary(target_, temp));
  if (!f.valid()) return;
  if (!on_interrupt_remove(-1, temp.c_str())) {  // a whole path: no folder descriptor here
    f.close();
    platform::remove_file(temp);
    return;
  }
  file_ = std::move(f);
  temp_ = std::move(temp);
  way_ = Way::replace;
}

bool AtomicOutput::commit() {
  if (way_ == Way::replace) platform::take_times(file_.get(), source_);
  if (!file_.close()) return false;
  if (way_ == Way::replace) {
    const InterruptsBlocked blocked;
    if (!platform::replace_file(temp_, target_)) return false;
    on_interrupt_nothing();
  }
  committed_ = true;
  return true;
}

AtomicOutput::~AtomicOutput() {
  if (committed_ || way_ != Way::replace || temp_.empty()) return;
  const InterruptsBlocked blocked;
  file_.close();
  platform::remove_file(temp_);
  on_interrupt_nothing();
}

}  // namespace kardo
