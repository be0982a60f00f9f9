#include "side_by_side.h"

#include <kardo/codec.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/record_areas.h"
#include "archive/thread_signals.h"
#include "command_line.h"
#include "console.h"
#include "messages.h"
#include "pending_error.h"
#include "platform/names.h"

namespace kardo {
namespace {

// Most runs coded at once, whatever the workers. Runs in one folder take
// turns at its lock to look up, create and rename their files, and with
// small files that is most of their time: beyond four at once they mostly
// wait for it (3,000 files of up to 20 KB in one folder, restored: on ext4
// 0.10-0.13 s with four threads, 0.10-0.12 s with eight, 0.19-0.21 s with
// one; on tmpfs, which keeps no record of names that are not there, so
// that each lookup of a new name takes the lock, 0.09-0.14 s with four,
// 0.11-0.16 s with eight, 0.12-0.13 s with one).
constexpr unsigned kMaxSideBySide = 4;

struct Plan {
  bool beside = false;  // may be coded beside its neighbours
  // Earlier runs of its stretch whose files it may meet: it waits for them.
  std::vector<std::size_t> after;
};

std::string output_of(const char* name, Writes writes) {
  const std::size_t len = std::strlen(name);
  switch (writes) {
    case Writes::name_krd:
      return std::string(name).append(".krd");
    case Writes::name_less_four:
      return len >= 4 ? std::string(name, len - 4) : std::string();
    case Writes::nothing:
      break;
  }
  return {};
}

// Keys under which two names that may reach one file meet: the folder and
// last part (in any case, for file systems that ignore it) and, for a file
// that exists, the file itself.
bool keys_of(const char* name, std::vector<std::string>& keys, platform::NameReach& reach) {
  if (!platform::reach_of(name, reach)) return false;
  std::string last = reach.last;
  std::transform(last.begin(), last.end(), last.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string key(1, 'd');
  key.append(std::to_string(reach.folder.device)).append(1, ':').append(std::to_string(reach.folder.index));
  key.append(1, '/').append(last);
  keys.push_back(std::move(key));
  if (reach.exists) {
    std::string file(1, 'f');
    file.append(std::to_string(reach.file.device)).append(1, ':').append(std::to_string(reach.file.index));
    keys.push_back(std::move(file));
  }
  return true;
}

// A run is coded beside others when its input is a file of at most one
// block (or missing: it fails at once) and its output, if any, is made new
// in a folder that takes new files, so that no file is written in place.
std::vector<Plan> plan_runs(std::span<const char* const> names, Writes writes) {
  std::vector<Plan> plans(names.size());
  std::unordered_map<std::string, std::size_t> last_use;
  std::vector<std::string> keys;
  platform::NameReach in, out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    keys.clear();
    const std::string out_name = output_of(names[i], writes);
    bool beside = keys_of(names[i], keys, in) &&
                  (!in.exists || (in.kind == platform::FileKind::regular && in.size <= BLOCK_SIZE));
    if (beside && !out_name.empty())
      beside = keys_of(out_name.c_str(), keys, out) && out.folder_takes_files &&
               (!out.exists || out.kind == platform::FileKind::regular);
    Plan& p = plans[i];
    p.beside = beside;
    if (!beside) {
      // A stretch ends here; nothing after it waits for what came before.
      last_use.clear();
      continue;
    }
    for (const std::string& k : keys) {
      const auto [at, fresh] = last_use.try_emplace(k, i);
      if (!fresh) {
        if (std::find(p.after.begin(), p.after.end(), at->second) == p.after.end())
          p.after.push_back(at->second);
        at->second = i;
      }
    }
  }
  return plans;
}

void print_whole(const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), console());
}

// Runs names[first, last), all to be coded beside each other, on up to
// `threads` threads with `each` workers apiece; prints each one's output in
// order as soon as it and those before it are done.
int run_stretch(std::span<const char* const> names, const std::vector<Plan>& plans, std::size_t first,
                std::size_t last, unsigned threads, unsigned each, const RunOne& run, RecordAreas& own) {
  enum class State { waiting, running, done };
  const std::size_t n = last - first;
  std::vector<State> state(n, State::waiting);
  std::vector<std::string> output(n);
  std::vector<int> status(n, 0);
  std::mutex lock;
  // Wakes a thread that waits for a run whose names meet an earlier one's,
  // and the printing thread once the run it waits for is done: not on
  // every run's end, which would cost a switch for each.
  std::condition_variable may_start, printable;
  unsigned idle = 0;
  std::size_t next = 0;     // no run before it is waiting
  std::size_t printed = 0;  // the runs before it are printed

  const auto ready = [&](std::size_t k) {
    for (const std::size_t a : plans[first + k].after)
      if (a >= first && state[a - first] != State::done) return false;
    return true;
  };
  const auto work = [&] {
    RecordAreas areas;  // this thread's
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      while (next < n && state[next] != State::waiting) ++next;
      if (next == n) return;
      std::size_t k = next;
      while (k < n && (state[k] != State::waiting || !ready(k))) ++k;
      if (k == n) {
        ++idle;
        may_start.wait(held);
        --idle;
        continue;
      }
      state[k] = State::running;
      held.unlock();
      std::string text;
      int st = -1;
      {
        const CapturedMessages captured(text);
        try {
          st = run(names[first + k], each, true, areas);
        } catch (const std::bad_alloc&) {
          st = fail_run(-1, SE_NO_MEMORY);
        }
      }
      held.lock();
      output[k] = std::move(text);
      status[k] = st;
      state[k] = State::done;
      if (idle != 0) may_start.notify_all();
      if (k == printed) printable.notify_one();
    }
  };

  std::vector<std::thread> pool;
  {
    const AsyncSignalsBlocked blocked;  // inherited: interrupts go to this thread
    for (unsigned t = 0; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (...) {
        break;
      }
    }
  }
  int result = 0;
  if (pool.empty()) {
    // No thread to be had: one after the other, as the output goes.
    for (std::size_t k = 0; k < n; ++k)
      if (run(names[first + k], each, true, own) != 0) result = -1;
    return result;
  }
  std::string text;
  std::unique_lock<std::mutex> held(lock);
  while (printed < n) {
    printable.wait(held, [&] { return state[printed] == State::done; });
    // Every run done in order from here, printed at once.
    text.clear();
    for (; printed < n && state[printed] == State::done; ++printed) {
      text += output[printed];
      std::string().swap(output[printed]);
      if (status[printed] != 0) result = -1;
    }
    held.unlock();
    print_whole(text);
    held.lock();
  }
  held.unlock();
  for (std::thread& t : pool) t.join();
  return result;
}

}  // namespace

int run_names(std::span<const char* const> names, Writes writes, unsigned workers, const RunOne& run) {
  const bool named = names.size() > 1;
  const bool any_stream = std::any_of(names.begin(), names.end(), is_standard_stream);
  RecordAreas areas;  // this thread's
  if (workers <= 1 || !named || any_stream) {
    int status = 0;
    for (const char* name : names)
      if (run(name, workers, named, areas) != 0) status = -1;
    return status;
  }
  const std::vector<Plan> plans = plan_runs(names, writes);
  int status = 0;
  for (std::size_t i = 0; i < names.size();) {
    std::size_t end = i;
    while (end < names.size() && plans[end].beside) ++end;
    if (end - i >= 2) {
      const unsigned threads =
          static_cast<unsigned>(std::min<std::size_t>({workers, kMaxSideBySide, end - i}));
      if (run_stretch(names, plans, i, end, threads, std::max(1u, workers / threads), run, areas) != 0)
        status = -1;
      i = end;
      continue;
    }
    if (run(names[i], workers, true, areas) != 0) status = -1;
    ++i;
  }
  return status;
}

}  // namespace kardo
