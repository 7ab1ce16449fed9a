#pragma once
// The escape-sequence parser of terminal output: the DEC state machine that xterm and today's terminals run
// (ground, escape, CSI, OSC, DCS and the SOS/PM/APC strings, with C0 controls inside sequences and strings, CAN
// and SUB, and C1 controls both as 7-bit escapes and as UTF-8-encoded code points), the way the terminal widget
// of the tabs runs it. UTF-8 is decoded first, as the page decodes it (malformed input becomes U+FFFD, a sequence
// that a chunk ends inside waits for the next chunk). What the sequences mean is the handler's business.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hal::terminal {

// The numeric parameters of a CSI or DCS sequence. A missing parameter is 0; values stop at 2^31 - 1; at most
// 32 parameters are kept (later ones are dropped). Sub-parameters (after ':') are read and not kept.
class Params {
 public:
  static constexpr int kMost = 32;
  static constexpr std::int32_t kLargest = 0x7FFFFFFF;

  [[nodiscard]] int size() const { return size_; }
  [[nodiscard]] std::int32_t operator[](int i) const {
    return i >= 0 && i < size_ ? values_[static_cast<std::size_t>(i)] : 0;
  }
  // The parameter, or `fallback` when it is 0 or missing.
  [[nodiscard]] std::int32_t or_default(int i, std::int32_t fallback) const {
    const std::int32_t v = (*this)[i];
    return v != 0 ? v : fallback;
  }

  // A sequence starts with one parameter, 0.
  void reset() {
    size_ = 1;
    values_[0] = 0;
    in_sub_ = false;
    rejected_ = false;
  }
  void next() {
    in_sub_ = false;
    if (size_ >= kMost) {
      rejected_ = true;
      return;
    }
    values_[static_cast<std::size_t>(size_++)] = 0;
  }
  void sub() { in_sub_ = true; }
  void digit(int d) {
    if (rejected_ || in_sub_) return;
    auto& v = values_[static_cast<std::size_t>(size_ - 1)];
    v = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{v} * 10 + d, kLargest));
  }

 private:
  std::array<std::int32_t, kMost> values_{};
  int size_ = 1;
  bool in_sub_ = false;
  bool rejected_ = false;
};

// A control function's identity: the collected prefix and intermediate characters, then the final character,
// eight bits each (`id("?", 'h')` is DECSET).
constexpr std::uint32_t id(std::string_view collected, char final) {
  std::uint32_t v = 0;
  for (const char c : collected) v = v << 8 | static_cast<unsigned char>(c);
  return v << 8 | static_cast<unsigned char>(final);
}

class Handler {
 public:
  virtual ~Handler() = default;
  // A run of printable characters (U+0020 to U+007E and U+00A0 up).
  virtual void print(const char32_t* text, std::size_t size) = 0;
  // A C0 or C1 control outside of strings (C1 ones that start a sequence or a string excepted).
  virtual void execute(char32_t control) = 0;
  virtual void csi(std::uint32_t function, const Params& params) = 0;
  virtual void esc(std::uint32_t function) = 0;
  // The strings; `ok` is false when CAN or SUB cut the string off.
  virtual void osc_start() {}
  virtual void osc_put(const char32_t* /*text*/, std::size_t /*size*/) {}
  virtual void osc_end(bool /*ok*/) {}
  virtual void dcs_hook(std::uint32_t /*function*/, const Params& /*params*/) {}
  virtual void dcs_put(const char32_t* /*text*/, std::size_t /*size*/) {}
  virtual void dcs_unhook(bool /*ok*/) {}
};

// A streaming UTF-8 decoder that gives what the page's path (the web's decoder, then the widget's) gives for the
// same stream.
class Utf8Decoder {
 public:
  void decode(std::string_view bytes, std::vector<char32_t>& out);
  // No sequence begun.
  [[nodiscard]] bool idle() const { return needed_ == 0; }

 private:
  // The widget reads every U+FEFF as a byte-order mark and drops it (the web's decoder drops one at the start).
  void emit(char32_t c, std::vector<char32_t>& out) {
    if (c != 0xFEFF) out.push_back(c);
  }

  char32_t code_ = 0;
  std::uint8_t needed_ = 0, seen_ = 0;
  std::uint8_t lower_ = 0x80, upper_ = 0xBF;
};

class Parser {
 public:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    SosPmApcString,
    OscString,
    DcsEntry,
    DcsParam,
    DcsIgnore,
    DcsIntermediate,
    DcsPassthrough,
  };

  explicit Parser(Handler& handler) : handler_(handler) { params_.reset(); }

  // Decodes and parses; the handler is called during the call.
  void feed(std::string_view bytes);
  // Parses code points that are already decoded.
  void parse(const char32_t* codes, std::size_t size);
  // Back to the ground state with nothing collected (a full reset); a UTF-8 sequence begun stays.
  void reset();

  [[nodiscard]] State state() const { return state_; }
  // In the ground state with no UTF-8 sequence begun: the next byte, if it is printable ASCII or a C0 control,
  // is printed or executed at once.
  [[nodiscard]] bool at_rest() const { return state_ == State::Ground && decoder_.idle(); }

  // The last printed character's width and whether a zero-width one may join it, as the printing handler left it:
  // cleared by every control, sequence and string end, so that only a character printed right before can be
  // joined or repeated.
  std::uint32_t preceding = 0;

 private:
  Handler& handler_;
  State state_ = State::Ground;
  Params params_;
  std::uint32_t collect_ = 0;
  Utf8Decoder decoder_;
  std::vector<char32_t> codes_;
};

}  // namespace hal::terminal
