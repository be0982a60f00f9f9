// AtomicOutput where the output functions (output_files.h) do the work: no
// owners or permission bits to carry over, no links to follow by hand (the
// system follows them when a file is opened).
#include <string>

#include "output_files.h"
#include "platform/file_handle.h"
#include "platform/interrupts.h"
#include "platform/output.h"

namespace kardo::platform {

struct SourceStatus::Data {
  FileInfo info;
};

SourceStatus::SourceStatus() : data_(std::make_unique<Data>()) {}

SourceStatus::~SourceStatus() = default;

bool SourceStatus::read(int fd) noexcept { return file_info(fd, data_->info); }

int SourceStatus::open(const char* name) {
  FileHandle file(open_for_reading(name));
  return file.valid() && read(file.get()) ? file.release() : -1;
}

// A new temporary file beside the final one, put in its place by commit()
// (MoveFileExW), removed by the destructor or an interrupt; or a device
// under the output name, written directly.
class AtomicOutput::State {
 public:
  State(const char* name, const FileInfo& source);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool valid() const noexcept { return file_.valid(); }
  int fd() const noexcept { return file_.get(); }
  bool commit();

 private:
  enum class Way { replace, direct };

  FileHandle file_;
  Way way_ = Way::replace;
  std::string temp_;
  std::string target_;
  FileInfo source_{};
  bool committed_ = false;
};

AtomicOutput::State::State(const char* name, const FileInfo& source) : source_(source) {
  if (name[0] == '\0') return;
  target_ = name;
  FileInfo existing;
  const Probe probe = probe_file(name, existing);
  if (probe == Probe::failed) return;
  if (probe == Probe::found) {
    if (existing.id == source.id || existing.kind == FileKind::directory) return;
    if (existing.kind == FileKind::other) {
      // A device (NUL, CON...): nothing to replace, only to write to.
      file_ = FileHandle(open_for_writing(name));
      FileInfo opened;
      if (!file_.valid() || !file_info(file_.get(), opened) || opened.id == source.id) file_ = FileHandle();
      way_ = Way::direct;
      return;
    }
    if (existing.read_only) return;  // not ours to replace
  }
  const InterruptsBlocked blocked;
  std::string temp;
  FileHandle f(create_temporary(target_, temp));
  if (!f.valid()) return;
  if (!on_interrupt_remove(-1, temp.c_str())) {  // a whole path: no folder descriptor here
    f.close();
    remove_file(temp);
    return;
  }
  file_ = std::move(f);
  temp_ = std::move(temp);
  way_ = Way::replace;
}

bool AtomicOutput::State::commit() {
  if (way_ == Way::replace) {
    take_times(file_.get(), source_);
    // A file that replaces another reaches the disk before the rename, so
    // that after a crash the name holds the one or the other, whole (the
    // rename's own write-through does not take the data along).
    FileInfo existing;
    if (probe_file(target_.c_str(), existing) == Probe::found && !flush_file(file_.get())) return false;
  }
  if (!file_.close()) return false;
  if (way_ == Way::replace) {
    const InterruptsBlocked blocked;
    if (!replace_file(temp_, target_)) return false;
    on_interrupt_nothing();
  }
  committed_ = true;
  return true;
}

AtomicOutput::State::~State() {
  if (committed_ || way_ != Way::replace || temp_.empty()) return;
  const InterruptsBlocked blocked;
  file_.close();
  remove_file(temp_);
  on_interrupt_nothing();
}

AtomicOutput::AtomicOutput(const char* name, int, const SourceStatus& source)
    : state_(std::make_unique<State>(name, source.data().info)) {}

AtomicOutput::~AtomicOutput() = default;

bool AtomicOutput::valid() const noexcept { return state_->valid(); }

int AtomicOutput::fd() const noexcept { return state_->fd(); }

// A folder that refuses new files fails the run instead.
bool AtomicOutput::in_place() const noexcept { return false; }

bool AtomicOutput::commit() { return state_->commit(); }

}  // namespace kardo::platform
