/*
 * Turns the bytes of terminal output into calls on a handler. `feed` decodes UTF-8 into code
 * points, and `parse` looks each one up with the current state in a table built at compile time,
 * which gives an action and the next state. State, parameters, collected bytes and a half-read
 * character live in the members, so a sequence may be split between chunks at any point. Runs of
 * text, parameters and string data are taken in one step instead of one lookup per character.
 */
#include "core/terminal/parser.hpp"

namespace hal::terminal {
namespace {

using State = Parser::State;

enum class Action : std::uint8_t {
  Ignore,
  Error,  // the character is dropped and the parser goes to the ground state
  Print,
  Execute,
  OscStart,
  OscPut,
  OscEnd,
  CsiDispatch,
  Param,
  Collect,
  EscDispatch,
  Clear,
  DcsHook,
  DcsPut,
  DcsUnhook,
};

// The table has one row per state, so the values of `State` must stay below this.
constexpr int kStates = 14;
// Every code point from U+00A0 up is looked up as U+00A0.
constexpr int kColumns = 0xA1;
constexpr char32_t kNonAscii = 0xA0;

struct Transition {
  // Pairs that `make_table` leaves unset keep these defaults: 0x7F in the ground state, for
  // example, is dropped.
  Action action = Action::Error;
  State next = State::Ground;
};

struct Table {
  std::array<Transition, kStates * kColumns> cells{};

  constexpr void add(int code, State s, Action a, State next) {
    // Rows lie one after another: state 2 with code 0x41 is cell 2 * 161 + 65 = 387.
    cells[static_cast<std::size_t>(static_cast<int>(s) * kColumns + code)] = Transition{a, next};
  }
  constexpr void add(int from, int to, State s, Action a, State next) {  // [from, to)
    for (int c = from; c < to; ++c) add(c, s, a, next);
  }
  // The controls below 0x20 except 0x18, 0x1A and 0x1B, which cancel or start a sequence and get
  // their own entries in `make_table`.
  constexpr void executables(State s, Action a, State next) {
    add(0x00, 0x18, s, a, next);
    add(0x19, s, a, next);
    add(0x1C, 0x20, s, a, next);
  }
  [[nodiscard]] constexpr Transition at(State s, char32_t code) const {
    return cells[static_cast<std::size_t>(static_cast<int>(s) * kColumns +
                                          static_cast<int>(code < kNonAscii ? code : kNonAscii))];
  }
};

// A later `add` overwrites an earlier one, so the order matters: general rules come first, then
// the exceptions of single states. 0x9C, for instance, is first ignored in every state and later
// ends an OSC string.
constexpr Table make_table() {
  Table t;
  using enum State;
  using A = Action;
  t.add(0x20, 0x7F, Ground, A::Print, Ground);
  // These apply in every state, so a new sequence can begin in the middle of an unfinished one.
  for (int i = 0; i < kStates; ++i) {
    const auto s = static_cast<State>(i);
    for (const int c : {0x18, 0x1A, 0x99, 0x9A}) t.add(c, s, A::Execute, Ground);
    t.add(0x80, 0x98, s, A::Execute, Ground);
    t.add(0x9C, s, A::Ignore, Ground);
    t.add(0x1B, s, A::Clear, Escape);
    t.add(0x9D, s, A::OscStart, OscString);
    for (const int c : {0x98, 0x9E, 0x9F}) t.add(c, s, A::Ignore, SosPmApcString);
    t.add(0x9B, s, A::Clear, CsiEntry);
    t.add(0x90, s, A::Clear, DcsEntry);
  }
  t.executables(Ground, A::Execute, Ground);
  t.executables(Escape, A::Execute, Escape);
  t.add(0x7F, Escape, A::Ignore, Escape);
  t.executables(OscString, A::Ignore, OscString);
  for (const State s : {CsiEntry, CsiParam, CsiIgnore, CsiIntermediate, EscapeIntermediate}) {
    t.executables(s, A::Execute, s);
    t.add(0x7F, s, A::Ignore, s);
  }
  // OSC
  t.add(0x5D, Escape, A::OscStart, OscString);
  t.add(0x20, 0x80, OscString, A::OscPut, OscString);
  // Must follow the `executables` call for this state, which set 0x07 to Ignore.
  for (const int c : {0x9C, 0x1B, 0x18, 0x1A, 0x07}) t.add(c, OscString, A::OscEnd, Ground);
  t.add(0x1C, 0x20, OscString, A::Ignore, OscString);
  // SOS, PM and APC strings are skipped.
  for (const int c : {0x58, 0x5E, 0x5F}) t.add(c, Escape, A::Ignore, SosPmApcString);
  t.add(0x20, 0x80, SosPmApcString, A::Ignore, SosPmApcString);
  t.executables(SosPmApcString, A::Ignore, SosPmApcString);
  t.add(0x9C, SosPmApcString, A::Ignore, Ground);
  // CSI
  t.add(0x5B, Escape, A::Clear, CsiEntry);
  t.add(0x40, 0x7F, CsiEntry, A::CsiDispatch, Ground);
  t.add(0x30, 0x3C, CsiEntry, A::Param, CsiParam);
  // The prefixes `<`, `=`, `>` and `?` count only directly after the introducer; among the
  // parameters they send the sequence to CsiIgnore, which swallows it up to its final byte.
  t.add(0x3C, 0x40, CsiEntry, A::Collect, CsiParam);
  t.add(0x30, 0x3C, CsiParam, A::Param, CsiParam);
  t.add(0x40, 0x7F, CsiParam, A::CsiDispatch, Ground);
  t.add(0x3C, 0x40, CsiParam, A::Ignore, CsiIgnore);
  t.add(0x40, 0x7F, CsiIgnore, A::Ignore, Ground);
  t.add(0x20, 0x40, CsiIgnore, A::Ignore, CsiIgnore);
  t.add(0x20, 0x30, CsiEntry, A::Collect, CsiIntermediate);
  t.add(0x20, 0x30, CsiIntermediate, A::Collect, CsiIntermediate);
  t.add(0x30, 0x40, CsiIntermediate, A::Ignore, CsiIgnore);
  t.add(0x40, 0x7F, CsiIntermediate, A::CsiDispatch, Ground);
  t.add(0x20, 0x30, CsiParam, A::Collect, CsiIntermediate);
  // ESC with intermediates, and the finals of ESC itself
  t.add(0x20, 0x30, Escape, A::Collect, EscapeIntermediate);
  t.add(0x20, 0x30, EscapeIntermediate, A::Collect, EscapeIntermediate);
  t.add(0x30, 0x7F, EscapeIntermediate, A::EscDispatch, Ground);
  // The finals of ESC leave out 0x50, 0x58, 0x5B, 0x5D, 0x5E and 0x5F, which open a string or a
  // CSI sequence.
  t.add(0x30, 0x50, Escape, A::EscDispatch, Ground);
  t.add(0x51, 0x58, Escape, A::EscDispatch, Ground);
  for (const int c : {0x59, 0x5A, 0x5C}) t.add(c, Escape, A::EscDispatch, Ground);
  t.add(0x60, 0x7F, Escape, A::EscDispatch, Ground);
  // DCS
  t.add(0x50, Escape, A::Clear, DcsEntry);
  for (const State s : {DcsEntry, DcsParam, DcsIntermediate}) {
    t.executables(s, A::Ignore, s);
    t.add(0x7F, s, A::Ignore, s);
    t.add(0x1C, 0x20, s, A::Ignore, s);
  }
  t.add(0x20, 0x30, DcsEntry, A::Collect, DcsIntermediate);
  t.add(0x30, 0x3C, DcsEntry, A::Param, DcsParam);
  t.add(0x3C, 0x40, DcsEntry, A::Collect, DcsParam);
  t.executables(DcsIgnore, A::Ignore, DcsIgnore);
  t.add(0x20, 0x80, DcsIgnore, A::Ignore, DcsIgnore);
  t.add(0x1C, 0x20, DcsIgnore, A::Ignore, DcsIgnore);
  t.add(0x30, 0x3C, DcsParam, A::Param, DcsParam);
  t.add(0x3C, 0x40, DcsParam, A::Ignore, DcsIgnore);
  t.add(0x20, 0x30, DcsParam, A::Collect, DcsIntermediate);
  t.add(0x20, 0x30, DcsIntermediate, A::Collect, DcsIntermediate);
  t.add(0x30, 0x40, DcsIntermediate, A::Ignore, DcsIgnore);
  for (const State s : {DcsIntermediate, DcsParam, DcsEntry}) t.add(0x40, 0x7F, s, A::DcsHook, DcsPassthrough);
  t.executables(DcsPassthrough, A::DcsPut, DcsPassthrough);
  t.add(0x20, 0x7F, DcsPassthrough, A::DcsPut, DcsPassthrough);
  t.add(0x7F, DcsPassthrough, A::Ignore, DcsPassthrough);
  for (const int c : {0x1B, 0x9C, 0x18, 0x1A}) t.add(c, DcsPassthrough, A::DcsUnhook, Ground);
  // Code points from U+00A0 up
  t.add(kNonAscii, Ground, A::Print, Ground);
  // In states without such an entry, CsiParam among them, a code point from U+00A0 up is dropped
  // and ends the sequence.
  t.add(kNonAscii, OscString, A::OscPut, OscString);
  t.add(kNonAscii, CsiIgnore, A::Ignore, CsiIgnore);
  t.add(kNonAscii, DcsIgnore, A::Ignore, DcsIgnore);
  t.add(kNonAscii, DcsPassthrough, A::DcsPut, DcsPassthrough);
  return t;
}

constexpr Table kTable = make_table();

// Has to agree with the Print entries of the ground state, since `parse` extends a run by this
// test without consulting the table.
bool printable(char32_t c) { return c >= 0x20 && (c < 0x7F || c >= kNonAscii); }
bool is_c1(char32_t c) { return c >= 0x80 && c < kNonAscii; }

}  // namespace

// The web's UTF-8 decoder, as the page runs it on a stream: each maximal subpart of an ill-formed sequence
// becomes one U+FFFD, a byte that cannot continue the sequence is read again on its own, and a sequence that a
// chunk ends inside is finished by the next chunk. U+FEFF is dropped.
void Utf8Decoder::decode(std::string_view in, std::vector<char32_t>& out) {
  constexpr char32_t kReplacement = 0xFFFD;
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (needed_ == 0) {
      if (b < 0x80) {  // a run of ASCII, by far the most common
        std::size_t j = i + 1;
        while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
        continue;
      }
      ++i;
      // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the replacement.
      if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        code_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // Narrowing the range of the next byte rejects overlong forms (after 0xE0 and 0xF0),
        // surrogates (after 0xED) and values above U+10FFFF (after 0xF4).
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
        code_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        code_ = b & 0x07;
      } else {
        emit(kReplacement, out);
      }
      continue;
    }
    // `i` does not advance here, so `b` is read again as a first byte: E2 41 gives U+FFFD and then
    // 41.
    if (b < lower_ || b > upper_) {
      // The sequence so far is one maximal subpart; `b` starts afresh.
      needed_ = seen_ = 0;
      code_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      emit(kReplacement, out);
      continue;
    }
    ++i;
    // The narrowed range holds for the first continuation byte only.
    lower_ = 0x80;
    upper_ = 0xBF;
    // Six bits per byte: E2 82 AC goes 0x02, 0x82, 0x20AC.
    code_ = code_ << 6 | (b & 0x3F);
    if (++seen_ == needed_) {
      const char32_t c = code_;
      needed_ = seen_ = 0;
      code_ = 0;
      emit(c, out);
    }
  }
}

void Parser::feed(std::string_view bytes) {
  // In slices, so that the decoded code points of a large chunk need no large buffer.
  constexpr std::size_t kSlice = 16384;
  // A slice may cut a character in two; the decoder keeps its first part for the next slice or the
  // next call.
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    codes_.clear();
    decoder_.decode(bytes.substr(at, kSlice), codes_);
    parse(codes_.data(), codes_.size());
  }
}

// Leaves the decoder alone, so a character still waiting for its last bytes is not lost.
void Parser::reset() {
  state_ = State::Ground;
  params_.reset();
  collect_ = 0;
  preceding = 0;
}

void Parser::parse(const char32_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    char32_t code = data[i];
    // A copy, because the end of a string may change `next` below.
    Transition t = kTable.at(state_, code);
    switch (t.action) {
      case Action::Print: {
        std::size_t j = i + 1;
        while (j < size && printable(data[j])) ++j;
        handler_.print(data + i, j - i);
        // The loop's own increment then lands on the first character after the run.
        i = j - 1;
        break;
      }
      case Action::Execute:
        handler_.execute(code);
        preceding = 0;
        break;
      case Action::Ignore:
      case Action::Error: break;
      case Action::CsiDispatch:
        // The collected bytes and the final byte form one number: `CSI ? 25 h` arrives as 0x3F68
        // with the parameter 25. `preceding` is cleared only afterwards, so the handler can still
        // read it.
        handler_.csi(collect_ << 8 | code, params_);
        preceding = 0;
        break;
      case Action::Param:
        // Digits, `:` and `;` keep the parser in the same parameter state, so the run needs no
        // further lookups.
        do {
          if (code == ';') {
            params_.next();
          } else if (code == ':') {
            params_.sub();
          } else {
            params_.digit(static_cast<int>(code - '0'));
          }
        } while (++i < size && (code = data[i]) >= 0x30 && code < 0x3C);
        // Steps back so that the character that ended the run is looked up in the new state.
        --i;
        break;
      // Earlier bytes move up, which keeps their order: `?` then `$` gives 0x3F24.
      case Action::Collect: collect_ = collect_ << 8 | code; break;
      case Action::EscDispatch:
        handler_.esc(collect_ << 8 | code);
        preceding = 0;
        break;
      case Action::Clear:
        params_.reset();
        collect_ = 0;
        break;
      case Action::DcsHook: handler_.dcs_hook(collect_ << 8 | code, params_); break;
      case Action::DcsPut: {
        std::size_t j = i + 1;
        while (j < size && (code = data[j]) != 0x18 && code != 0x1A && code != 0x1B && !is_c1(code)) ++j;
        handler_.dcs_put(data + i, j - i);
        i = j - 1;
        break;
      }
      case Action::DcsUnhook:
      case Action::OscEnd:
        if (t.action == Action::DcsUnhook) {
          // False when 0x18 or 0x1A cancelled the string, true when a terminator ended it.
          handler_.dcs_unhook(code != 0x18 && code != 0x1A);
        } else {
          handler_.osc_end(code != 0x18 && code != 0x1A);
        }
        // The table says Ground, but this ESC also begins the next sequence: in `ESC \` the
        // backslash must arrive as the final of an escape, not be printed. The lines below do what
        // Clear would have done for that ESC.
        if (code == 0x1B) t.next = State::Escape;
        params_.reset();
        collect_ = 0;
        preceding = 0;
        break;
      case Action::OscStart: handler_.osc_start(); break;
      case Action::OscPut: {
        std::size_t j = i + 1;
        while (j < size && (code = data[j]) >= 0x20 && !is_c1(code)) ++j;
        handler_.osc_put(data + i, j - i);
        i = j - 1;
        break;
      }
    }
    // A full reset from the handler has already put the parser in the ground state; the transition says the same.
    state_ = t.next;
  }
}

}  // namespace hal::terminal
