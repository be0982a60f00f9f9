// The stronger encoders: they keep a copy of the decoder's own table instead
// of one that runs ahead of it, so they may take every candidate the
// decoder can follow, and they choose where matches start and end.
#include "mirror_encoder.h"

#include "block_format.h"
#include "encode_input.h"

#include <algorithm>
#include <bit>

namespace kardo::encode_detail {
namespace {

// The mirror. At the lookup for a match that starts at x after a literal
// run from q, the decoder holds every position of the earlier steps that it
// records, and of this run q .. x-4 (it records the run when its literals
// are copied, all but the last three positions, whose four bytes reach into
// the match); it records x-3 .. x only after the lookup. So the decoder's
// table at the lookup at x is the one made by recording, in increasing
// order, every position that will be recorded and lies at or before x-4.
//
// The mirror keeps exactly that: `rec` is the next position to record, and
// before the lookup at x it records up to x-4 (peek() itself records
// nothing). Positions are recorded in increasing order, never one inside a
// match, and never before it is certain to be recorded by the decoder. The
// last condition is where looking ahead needs a bound: deciding at r, the
// parse looks up r+1 .. r+j, which records up to r+j-4. Whatever it then
// decides, r and every position before it are recorded by the decoder
// (as a literal or as the start of a match), while r+1 is not if a match
// starts at r. So j <= MAX_LOOKAHEAD = MIN_MATCH keeps every recorded
// position certain. Lookups go to increasing positions only between two
// recordings that matter (a later lookup at a smaller position would see
// positions recorded after its time), and once a match at r is chosen,
// lookups at r+k' inside or at its end see the table with r recorded and
// nothing inside the match, which is the decoder's table there if the match
// is cut to k' bytes. Position 0 is never recorded: every entry starts out
// holding it, as in the decoder, where recording it first changes nothing.
constexpr std::size_t MAX_LOOKAHEAD = MIN_MATCH;

struct Candidate {
  std::size_t len = 0;  // 0: none
  std::uint32_t h = 0;
};

template <class Input, class Parse>
class MirrorEncoder {
  static_assert(Parse::lookahead <= MAX_LOOKAHEAD, "looking further ahead records uncertain positions");
  static_assert(Parse::min_len >= MIN_MATCH);

 public:
  MirrorEncoder(const std::uint8_t* ip, std::uint8_t* out, Table& table, Input& input) noexcept
      : ip_(ip), out_(out), op_(out), t_(table), input_(input) {}

  std::size_t run() noexcept {
    const std::uint64_t initial = make_entry(0, load_u32(ip_));
    for (std::uint64_t& e : t_.e) e = initial;
    std::size_t r = 1;
    // The first positions have no four bytes behind them to record.
    while (r < MIN_MATCH && r + MIN_MATCH <= input_.reach(r + MIN_MATCH, done())) r = step(r);
    std::size_t fast_end = input_.first_bound();
    for (;;) {
      if (r >= fast_end) {
        fast_end = input_.next_bound(r, done());
        if (r >= fast_end) break;
      }
      // Right behind a match nothing is due for recording in the next four
      // positions; otherwise all four positions four back are (the first
      // group of a block, with position 0 among them, goes the general
      // way).
      if (Parse::cut && next_at_ == r)
        r = emit(r, next_);
      else if (rec_ == r)
        r = scan<false>(r);
      else if (rec_ + MIN_MATCH <= r)
        r = scan<true>(r);
      else
        r = step(r);
    }
    while (r + MIN_MATCH <= input_.size()) r = step(r);
    const std::size_t n = input_.size();
    if (n > anchor_) op_ = put_literals(op_, ip_ + anchor_, n - anchor_);
    input_.publish(done());
    return done();
  }

 private:
  std::size_t done() const noexcept { return static_cast<std::size_t>(op_ - out_); }

  void record_through(std::size_t last) noexcept {
    for (; rec_ <= last; ++rec_) {
      const std::uint32_t v = load_u32(ip_ + rec_);
      t_.e[context_hash(v)] = make_entry(rec_, v);
    }
  }

  // The match the decoder would find at x with the table as it stands, if
  // it is longer than `than` bytes.
  Candidate peek(std::size_t x, std::size_t than = 0) noexcept {
    if (x + MIN_MATCH > input_.reach(x + MIN_MATCH, done())) return {};
    const std::uint32_t v = load_u32(ip_ + x);
    const std::uint32_t h = context_hash(v);
    const std::uint64_t e = t_.e[h];
    const std::size_t m = entry_pos(e);
    if (than >= MIN_MATCH) {
      // The byte that would make it longer is compared with the four at
      // once, in one branch: either fails about as often as not, and the
      // source byte has been asked for already (m lies before x, so it is
      // inside the block when the byte at x + than is).
      if (x + than >= input_.reach(x + than + 1, done())) return {};
      if (((entry_bytes(e) ^ v) | static_cast<std::uint32_t>(ip_[x + than] ^ ip_[m + than])) != 0) return {};
    } else if (entry_bytes(e) != v) {
      return {};
    }
    // Only the initial position 0 can lie closer than four bytes back.
    if (m + MIN_MATCH > x) return {};
    // Most matches end within the next word: measured here rather than in
    // a call, with the bytes there already (the frontier's count only grows,
    // so its extend would stop at the same byte).
    std::size_t len;
    if (x + MIN_MATCH + 8 <= input_.size()) {
      const std::uint64_t diff = load_u64(ip_ + x + MIN_MATCH) ^ load_u64(ip_ + m + MIN_MATCH);
      len = diff != 0 ? MIN_MATCH + (static_cast<std::size_t>(std::countr_zero(diff)) >> 3)
                      : input_.extend(ip_, x, m, MIN_MATCH + 8, done());
    } else {
      len = input_.extend(ip_, x, m, MIN_MATCH, done());
    }
    if (len < Parse::min_len || len <= than) return {};
    return {len, h};
  }

  // Asks for the byte that peek(x, than) compares first, as the entry for
  // x names it now, so that the lookups of a decision wait for their far
  // loads all at once rather than one after the other. Only a hint: the
  // entry may change before the lookup.
  void prefetch_source(std::size_t x, std::size_t than) noexcept {
    if (x + MIN_MATCH > input_.size()) return;
    const std::uint64_t e = t_.e[context_hash(load_u32(ip_ + x))];
    __builtin_prefetch(ip_ + std::min(entry_pos(e) + than, x));
  }

  Candidate find(std::size_t x, std::size_t than = 0) noexcept {
    if (x >= MIN_MATCH) record_through(x - MIN_MATCH);
    return peek(x, than);
  }

  // Far from the input's end: four positions from two loads, each lookup
  // after recording the position four back (kRecord: every position before
  // r - 4 is recorded; otherwise none is due, rec_ being r), until a
  // candidate turns up; then as step().
  template <bool kRecord>
  std::size_t scan(std::size_t r) noexcept {
    const std::uint64_t w = load_u64(ip_ + r);
    const std::uint64_t mixed = hash_mix(w);
    std::uint64_t back = 0;
    std::uint64_t back_mixed = 0;
    if constexpr (kRecord) {
      back = load_u64(ip_ + r - MIN_MATCH);
      back_mixed = hash_mix(back);
    }
    for (unsigned i = 0; i < 4; ++i) {
      const std::size_t x = r + i;
      if constexpr (kRecord)
        t_.e[mixed_hash(back_mixed, i)] =
            make_entry(x - MIN_MATCH, static_cast<std::uint32_t>(back >> (8 * i)));
      const auto v = static_cast<std::uint32_t>(w >> (8 * i));
      const std::uint32_t h = mixed_hash(mixed, i);
      const std::uint64_t e = t_.e[h];
      // x >= 4 here, so every entry, the initial one too, is four back.
      if (entry_bytes(e) != v) continue;
      if constexpr (kRecord) rec_ = x - MIN_MATCH + 1;
      const std::size_t m = entry_pos(e);
      const std::uint64_t ahead = load_u64(ip_ + x + MIN_MATCH);
      // The entries of the positions a short match would be followed by,
      // and the sources they name, are asked for now, so that the lookup
      // after the match, which the chain of matches waits on, finds them
      // in the cache.
      const std::uint64_t ahead_mixed = hash_mix(ahead);
      for (unsigned j = 0; j < 3; ++j)
        __builtin_prefetch(ip_ + entry_pos(t_.e[mixed_hash(ahead_mixed, j)]) + MIN_MATCH);
      __builtin_prefetch(&t_.e[mixed_hash(ahead_mixed, 3)]);
      const std::uint64_t diff = ahead ^ load_u64(ip_ + m + MIN_MATCH);
      const std::size_t len = diff != 0 ? MIN_MATCH + (static_cast<std::size_t>(std::countr_zero(diff)) >> 3)
                                        : input_.extend(ip_, x, m, MIN_MATCH + 8, done());
      if (len < Parse::min_len) return x + 1;
      if constexpr (Parse::lookahead == 0 && !Parse::cut) {
        // The greedy parse takes this match: the positions up to its start
        // that are due go in from the words already loaded.
        for (std::size_t p = kRecord ? x - 3 : r; p <= x; ++p) {
          const bool behind = kRecord && p < r;
          const unsigned j = behind ? static_cast<unsigned>(p + MIN_MATCH - r) : static_cast<unsigned>(p - r);
          const std::uint64_t word = behind ? back : w;
          t_.e[mixed_hash(behind ? back_mixed : mixed, j)] =
              make_entry(p, static_cast<std::uint32_t>(word >> (8 * j)));
        }
        rec_ = x + 1;
      }
      return emit(x, {len, h});
    }
    if constexpr (kRecord) rec_ = r;
    return r + 4;
  }

  // Codes what starts at r: a literal (returns r + 1) or the literals
  // before it and a match (returns the position after the match).
  std::size_t step(std::size_t r) noexcept {
    if (Parse::cut && next_at_ == r) return emit(r, next_);
    const Candidate c = find(r);
    if (c.len == 0) return r + 1;
    return emit(r, c);
  }

  // A match c at r, the table as the decoder has it at r: where the parse
  // starts and ends it, and its step written out.
  std::size_t emit(std::size_t r, Candidate c) noexcept {
    if constexpr (Parse::lookahead != 0) {
      for (std::size_t j = 1; j <= Parse::lookahead; ++j) prefetch_source(r + j, c.len);
    }
    for (std::size_t j = 1; j <= Parse::lookahead; ++j) {
      // Later, if that match is longer.
      const Candidate d = find(r + j, c.len);
      if (d.len != 0) {
        r += j;
        c = d;
        j = 0;
        for (std::size_t i = 1; i <= Parse::lookahead; ++i) prefetch_source(r + i, c.len);
      }
    }
    std::size_t len = c.len;
    next_at_ = kNoNext;
    if constexpr (Parse::cut) {
      record_through(r);
      const Candidate full_next = peek(r + len);
      Candidate after = full_next;
      std::size_t best_end = r + len + (full_next.len != 0 ? full_next.len : Parse::cut_gain);
      const std::size_t from =
          len > Parse::min_len + Parse::cut_span ? len - Parse::cut_span : Parse::min_len;
      // The positions whose peek could find a match ending past best_end,
      // bit k - at for k from at to c.len - 1, by the two comparisons peek
      // makes first (four bytes, and the byte at best_end). Nothing is
      // recorded while the cut is chosen, so the others would be refused,
      // and only these are peeked at, in the same increasing order; a new
      // best_end takes a new sieve. All its loads lie before best_end, which
      // is inside the bytes there: otherwise each position goes to peek,
      // which waits for that byte.
      static_assert(Parse::cut_span <= 64);
      const auto sieve = [&](std::size_t at) noexcept {
        std::uint64_t live = 0;
        const std::uint8_t last = ip_[best_end];
        for (std::size_t k = at; k < c.len; ++k) {
          const std::size_t x = r + k;
          const std::uint32_t v = load_u32(ip_ + x);
          const std::uint64_t e = t_.e[context_hash(v)];
          const std::uint32_t miss = (entry_bytes(e) ^ v) | (last ^ ip_[entry_pos(e) + best_end - x]);
          live |= std::uint64_t{miss == 0} << (k - at);
        }
        return live;
      };
      std::size_t at = from;
      const bool all_there = best_end < input_.size();
      std::uint64_t live = 0;
      if (all_there)
        live = sieve(at);
      else if (c.len > from)
        live = ~std::uint64_t{0} >> (64 - (c.len - from));
      while (live != 0) {
        const std::size_t k = at + static_cast<std::size_t>(std::countr_zero(live));
        live &= live - 1;
        const Candidate d = peek(r + k, best_end - r - k);
        if (d.len != 0) {
          best_end = r + k + d.len;
          len = k;
          after = d;
          if (all_there && k + 1 < c.len && best_end < input_.size()) {
            at = k + 1;
            live = sieve(at);
          }
        }
      }
      // The match after this one was looked up with the table the next
      // step starts with (nothing is recorded in between): it is taken as
      // found, rather than found and measured again.
      if (after.len != 0) {
        next_at_ = r + len;
        next_ = after;
      }
    }
    // The fast copy stores up to 15 bytes past the run, which out has room
    // for while this far from the input's end.
    if (r + kSlopBytes <= input_.size())
      op_ = put_literals_fast(op_, ip_ + anchor_, r - anchor_);
    else
      op_ = put_literals(op_, ip_ + anchor_, r - anchor_);
    op_ = put_index(op_, c.h);
    op_ = put_length(op_, len - MIN_MATCH);
    record_through(r);
    anchor_ = r + len;
    rec_ = anchor_;
    return anchor_;
  }

  const std::uint8_t* ip_;
  std::uint8_t* out_;
  std::uint8_t* op_;
  Table& t_;
  Input& input_;
  std::size_t anchor_ = 0;
  std::size_t rec_ = 1;
  // The match found at next_at_ for the step that starts there.
  static constexpr std::size_t kNoNext = ~std::size_t{0};
  std::size_t next_at_ = kNoNext;
  Candidate next_{};
};

// A parse: how many positions it looks ahead of a match for a longer one
// (taken at the first that is longer: later lookups could be at smaller
// positions than earlier ones otherwise), the shortest match it takes,
// and whether it cuts a match short, trying the last `cut_span` positions
// before its end, where the next match then ends further than the match
// after the whole one would, or, when none follows it, by at least
// `cut_gain` bytes (the cost of the extra step). The values are the ones
// that measured best on mixed text and binaries.
template <std::size_t kLookahead, std::size_t kMinLen, bool kCut>
struct Parse {
  static constexpr std::size_t lookahead = kLookahead;
  static constexpr std::size_t min_len = kMinLen;
  static constexpr bool cut = kCut;
  static constexpr std::size_t cut_span = 32;
  static constexpr std::size_t cut_gain = 5;
};

template <class P, class Input>
std::size_t run_parse(const std::uint8_t* ip, std::uint8_t* out, Table& table, Input& input) noexcept {
  return MirrorEncoder<Input, P>(ip, out, table, input).run();
}

}  // namespace

template <class Input>
std::size_t encode_mirror(const std::uint8_t* ip, std::uint8_t* out, Table& table, Input& input,
                          Strength strength) noexcept {
  switch (strength) {
    case Strength::classic:
    case Strength::runs:
      break;
    case Strength::lazy:
      return run_parse<Parse<1, 4, false>>(ip, out, table, input);
    case Strength::lazy2:
      return run_parse<Parse<2, 4, false>>(ip, out, table, input);
    case Strength::lazy4:
      return run_parse<Parse<4, 5, false>>(ip, out, table, input);
    case Strength::smallest:
      return run_parse<Parse<4, 5, true>>(ip, out, table, input);
  }
  return run_parse<Parse<0, 4, false>>(ip, out, table, input);
}

template std::size_t encode_mirror(const std::uint8_t*, std::uint8_t*, Table&, WholeBlock<false>&,
                                   Strength) noexcept;
template std::size_t encode_mirror(const std::uint8_t*, std::uint8_t*, Table&, WholeBlock<true>&,
                                   Strength) noexcept;
template std::size_t encode_mirror(const std::uint8_t*, std::uint8_t*, Table&, ReadFrontier&,
                                   Strength) noexcept;

}  // namespace kardo::encode_detail
