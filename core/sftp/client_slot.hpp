#pragma once
// The SFTP client of an SSH session: empty when the session opens, filled on first use, then shared by every
// file-transfer command of the session.

#include "core/runtime/once_cell.hpp"

namespace hal::sftp {

class Client;

class ClientSlot : public rt::OnceCell<Client> {};

}  // namespace hal::sftp
