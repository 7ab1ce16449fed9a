#pragma once
// What every open session offers the commands, whatever its kind: the kind, and the three requests that every
// session's tasks serve (input, a new size, the end). None of them waits: each only queues work for the
// session's own tasks or threads.

#include <cstdint>
#include <string>

namespace hal::session {

// The kinds of open sessions. A saved connection's protocol (model::Protocol) names the kind of an SSH, RDP or
// serial session; a local shell has no saved connection.
enum class SessionKind { ssh, rdp, local, serial };

class Session {
 public:
  virtual ~Session() = default;

  [[nodiscard]] virtual SessionKind kind() const = 0;
  // Input for the session's terminal; dropped once the session has ended. An RDP session takes no bytes (its
  // input goes as rdp_input records).
  virtual void write(std::string bytes) const = 0;
  // A terminal's columns and rows, a remote desktop's width and height in pixels; a serial port has no size.
  virtual void resize(std::uint32_t cols, std::uint32_t rows) const = 0;
  // Asks the session to end: its tasks push the closed event, after which its pump removes what is left.
  virtual void close() = 0;

 protected:
  Session() = default;
  Session(const Session&) = default;
  Session(Session&&) = default;
  Session& operator=(const Session&) = default;
  Session& operator=(Session&&) = default;
};

}  // namespace hal::session
