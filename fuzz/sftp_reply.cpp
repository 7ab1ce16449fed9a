// The SFTP client's decoder: packet framing, every reply kind, the version packet and the limits reply.
// Whatever the server sends, decoding ends with a value or an error, within the packet's bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sftp/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The stream as the reader cuts it.
  std::string_view rest = bytes;
  while (true) {
    auto n = hal::sftp::whole_packet(rest);
    if (!n || *n == 0) break;
    const std::string_view body = rest.substr(4, *n - 4);
    (void)hal::sftp::decode_reply(body);
    (void)hal::sftp::decode_version(body);
    rest.remove_prefix(*n);
  }
  // The bodies on their own.
  (void)hal::sftp::decode_reply(bytes);
  (void)hal::sftp::decode_version(bytes);
  (void)hal::sftp::decode_limits(bytes);
  (void)hal::sftp::decode_attrs(bytes);
  return 0;
}
