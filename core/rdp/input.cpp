/*
 * Replays front-end inputs on an RDP sink, one visitor overload for each kind of input. A button
 * or key is recorded as held after the sink has taken its press, and forgotten after its release,
 * so that a later release-all knows what to let go. The overloads return false for a refused send,
 * which stops the batch and becomes an error; skipped inputs count as success. The tracker must
 * outlive a single batch, since keys and buttons may stay down between calls.
 */
#include "core/rdp/input.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/log/log.hpp"
#include "core/model/text.hpp"

namespace hal::rdp {
namespace {

constexpr std::string_view kTarget = "halcyra::rdp";

class Applier {
 public:
  Applier(InputTracker& t, InputSink& s) : t_(t), s_(s) {}

  bool operator()(const model::RdpMouseMove& m) {
    // Kept because button and wheel events are sent at the tracker's position, having none of
    // their own.
    t_.x = m.x;
    t_.y = m.y;
    return s_.mouse(kPtrMove, m.x, m.y);
  }

  bool operator()(const model::RdpMouseButton& b) {
    if (b.button >= 5) return true;
    const auto bit = static_cast<std::uint8_t>(1U << b.button);
    const bool held = (t_.buttons & bit) != 0;
    // A release without a recorded press is dropped, while a repeated press is sent again.
    if (!b.pressed && !held) return true;
    // Checked before sending, because a refused send would end the session.
    if (b.button >= 3 && !s_.has_extended_buttons()) {
      log::debug(kTarget, "extended mouse button skipped: the server does not take it");
      return true;
    }
    if (!button(b.button, b.pressed)) return false;
    if (b.pressed) t_.buttons |= bit;
    else t_.buttons &= static_cast<std::uint8_t>(~bit);
    return true;
  }

  bool operator()(const model::RdpWheel& w) {
    if (!w.vertical && !s_.has_horizontal_wheel()) {
      log::debug(kTarget, "horizontal wheel skipped: the server does not take it");
      return true;
    }
    const std::uint16_t flag = w.vertical ? kPtrWheel : kPtrHWheel;
    for (const std::int16_t step : wheel_steps(w.units)) {
      // The low nine bits hold the step in two's complement: 120 gives 0x078, and -120 (0xFF88)
      // gives 0x188, so a vertical step of -120 is sent as 0x388.
      const auto field = static_cast<std::uint16_t>(static_cast<std::uint16_t>(step) & 0x1FF);
      if (!s_.mouse(static_cast<std::uint16_t>(flag | field), t_.x, t_.y)) return false;
    }
    return true;
  }

  bool operator()(const model::RdpKey& k) {
    // The E0 prefix sits in the high byte: 0xE01D is sent as code 0x1D with the extended flag.
    const bool extended = k.scancode >= 0xE000;
    return key(static_cast<std::uint8_t>(k.scancode & 0xFF), extended, k.pressed);
  }

  bool operator()(const model::RdpReleaseAll&) {
    while (!t_.keys.empty()) {
      // Copied, not referenced, because key() erases the entry once the release is sent. That
      // erasure is also what ends the loop; keys come up in reverse press order.
      const auto [code, extended] = t_.keys.back();
      if (!key(code, extended, false)) return false;
    }
    for (std::uint8_t b = 0; b < 5; ++b) {
      if ((t_.buttons & (1U << b)) == 0) continue;
      if (b >= 3 && !s_.has_extended_buttons()) {
        // No release can be sent for this button, so its bit is simply cleared.
        t_.buttons &= static_cast<std::uint8_t>(~(1U << b));
        continue;
      }
      if (!button(b, false)) return false;
      t_.buttons &= static_cast<std::uint8_t>(~(1U << b));
    }
    return true;
  }

  bool operator()(const model::RdpText& text) {
    const std::string_view s = text.text;
    for (std::size_t i = 0; i < s.size();) {
      const auto step = text::decode_utf8(s, i);
      i += step.length;
      const char32_t c = step.scalar;
      // Tab and newline go out as key strokes, ahead of the Unicode check, so they work on servers
      // without Unicode input.
      if (c == U'\t' || c == U'\n') {
        const std::uint8_t code = c == U'\t' ? 15 : 28;
        if (!key(code, false, true) || !key(code, false, false)) return false;
        continue;
      }
      if (!s_.has_unicode()) {
        log::debug(kTarget, "text skipped: the server does not take Unicode input");
        continue;
      }
      if (c > 0xFFFF) {
        // Each half of the surrogate pair is pressed and released in turn: U+1D11E is sent as
        // D834, then DD1E.
        const char32_t v = c - 0x10000;
        if (!unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)))) return false;
        if (!unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)))) return false;
      } else if (!unit(static_cast<std::uint16_t>(c))) {
        return false;
      }
    }
    return true;
  }

 private:
  bool button(std::uint8_t b, bool down) {
    if (b >= 3) {
      const std::uint16_t flag = b == 3 ? kPtrXButton1 : kPtrXButton2;
      return s_.extended_mouse(static_cast<std::uint16_t>(flag | (down ? kPtrXDown : 0)), t_.x, t_.y);
    }
    // Indexed by button number: 0 is left, 1 middle and 2 right, hence the third flag in second
    // place.
    static constexpr std::uint16_t kFlags[3] = {kPtrButton1, kPtrButton3, kPtrButton2};
    return s_.mouse(static_cast<std::uint16_t>(kFlags[b] | (down ? kPtrDown : 0)), t_.x, t_.y);
  }

  bool key(std::uint8_t code, bool extended, bool down) {
    auto it = std::find(t_.keys.begin(), t_.keys.end(), std::pair{code, extended});
    if (!down && it == t_.keys.end()) return true;
    if (!s_.key(down, code, extended)) return false;
    // A repeated press is sent but recorded once, so one release clears the key.
    if (down && it == t_.keys.end()) t_.keys.emplace_back(code, extended);
    if (!down) t_.keys.erase(it);
    return true;
  }

  bool unit(std::uint16_t u) { return s_.unicode(0, u) && s_.unicode(kKbdRelease, u); }

  InputTracker& t_;
  InputSink& s_;
};

}  // namespace

std::vector<std::int16_t> wheel_steps(std::int16_t units) {
  std::vector<std::int16_t> steps;
  int left = units;
  while (left != 0) {
    // For -300 the steps are -255 and -45.
    const int step = left > 0 ? std::min(left, 255) : std::max(left, -255);
    steps.push_back(static_cast<std::int16_t>(step));
    left -= step;
  }
  return steps;
}

std::expected<void, Error> apply_rdp_inputs(InputTracker& tracker, InputSink& sink,
                                            const std::vector<model::RdpInput>& inputs) {
  Applier applier(tracker, sink);
  for (const model::RdpInput& input : inputs) {
    const bool sent = std::visit(applier, static_cast<const model::RdpInput::variant&>(input));
    // The remaining inputs of the batch are not sent; the tracker keeps what was already applied.
    if (!sent) {
      if (sink.transport_failed()) return std::unexpected(Error(UserError("rdp.connectionLost")));
      return std::unexpected(
          Error(UserError("rdp.protocol").with_source(Error::message("the input event could not be sent"))));
    }
  }
  return {};
}

}  // namespace hal::rdp
