#pragma once
// Keyboard, mouse and text input of an RDP session: the front-end's inputs turned into the RDP input events
// of the session's sink, in order, with our own record of what is held down (FreeRDP keeps none).

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/rdp_input.hpp"

namespace hal::rdp {

// The pointer and keyboard flags of the RDP input events ([MS-RDPBCGR] 2.2.8.1.1.3.1.1).
inline constexpr std::uint16_t kPtrMove = 0x0800;
inline constexpr std::uint16_t kPtrDown = 0x8000;
inline constexpr std::uint16_t kPtrButton1 = 0x1000;  // left
inline constexpr std::uint16_t kPtrButton2 = 0x2000;  // right
inline constexpr std::uint16_t kPtrButton3 = 0x4000;  // middle
inline constexpr std::uint16_t kPtrWheel = 0x0200;
inline constexpr std::uint16_t kPtrHWheel = 0x0400;
inline constexpr std::uint16_t kPtrXDown = 0x8000;
inline constexpr std::uint16_t kPtrXButton1 = 0x0001;
inline constexpr std::uint16_t kPtrXButton2 = 0x0002;
inline constexpr std::uint16_t kKbdRelease = 0x8000;

// Where the events go: FreeRDP's send functions in a session, a recorder in tests. A send answers false
// when the stack refused it.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual bool mouse(std::uint16_t flags, std::uint16_t x, std::uint16_t y) = 0;
  virtual bool extended_mouse(std::uint16_t flags, std::uint16_t x, std::uint16_t y) = 0;
  virtual bool key(bool down, std::uint8_t code, bool extended) = 0;
  virtual bool unicode(std::uint16_t flags, std::uint16_t unit) = 0;
  // What the server announced in its input capabilities: without them the stack refuses these events.
  [[nodiscard]] virtual bool has_unicode() const = 0;
  [[nodiscard]] virtual bool has_horizontal_wheel() const = 0;
  [[nodiscard]] virtual bool has_extended_buttons() const = 0;
  // After a refused send: whether the transport had failed.
  [[nodiscard]] virtual bool transport_failed() const = 0;
};

// What is held down and where the pointer is, across calls.
struct InputTracker {
  std::vector<std::pair<std::uint8_t, bool>> keys;  // code and extended flag, in press order
  std::uint8_t buttons = 0;                         // bit n: button n held
  std::uint16_t x = 0, y = 0;
};

// The wheel steps that carry `units` within the 9-bit field: steps of at most 255 with the sign of units,
// the remainder last (360 gives 255, 105; 0 gives none).
[[nodiscard]] std::vector<std::int16_t> wheel_steps(std::int16_t units);

// Sends the inputs in order. A refused send ends the session: "rdp.connectionLost" when the transport
// failed, else "rdp.protocol". Inputs the server cannot take (text without Unicode input, the horizontal
// wheel, the extended buttons) are skipped; buttons 5 and above too.
[[nodiscard]] std::expected<void, Error> apply_rdp_inputs(InputTracker& tracker, InputSink& sink,
                                                          const std::vector<model::RdpInput>& inputs);

}  // namespace hal::rdp
