#pragma once
// Every error and notice code the program sends, in one sorted list: `ErrorCode` accepts no other, so a new
// code is added here first. The page's table of texts (frontend/src/strings/errors.ts) holds a text for each
// of these and for the codes of `kOtherPlatformErrorCodes`; tests/model/error_codes_test.cpp keeps the two
// sides equal.

#include <algorithm>
#include <array>
#include <string_view>

namespace hal {

// One line an area.
// clang-format off
inline constexpr std::array<std::string_view, 126> kErrorCodes = {
    "agent.noSession", "agent.unknownKey", "agent.unknownTool", "agent.wrongProtocol",
    "ai.badResponse", "ai.http", "ai.insecureUrl", "ai.noKey", "ai.refused", "ai.truncated", "ai.unreachable",
    "ai.unsupported",
    "args.controlChar", "args.outOfRange", "args.tooLong",
    "auth.passwordRequired",
    "backup.badFile",
    "chat.busy", "chat.notFound",
    "conn.jumpLoop", "conn.jumpMissing", "conn.jumpNotSsh", "conn.jumpTooDeep", "conn.notFound",
    "file.parse", "file.read", "file.write",
    "import.mobaxterm.invalid", "import.noFile", "import.putty.registry",
    "key.encode", "key.exportPublic", "key.generate", "key.inUse", "key.invalid", "key.passphraseRequired",
    "key.sourceRequired",
    "keystore.failed", "keystore.unavailable",
    "local.create", "local.open", "local.read", "local.write",
    "log.noFolder", "log.openFolder",
    "mcp.bind", "mcp.serve",
    "net.connect", "net.resolve",
    "rdp.certChanged", "rdp.certReplaced", "rdp.certTrusted", "rdp.connectionLost", "rdp.login", "rdp.negotiate",
    "rdp.noPublicKey", "rdp.protocol", "rdp.reactivation", "rdp.screenshot", "rdp.tls",
    "serial.badOptions", "serial.lost", "serial.noPort", "serial.open",
    "sftp.badName", "sftp.create", "sftp.exists", "sftp.list", "sftp.mkdir", "sftp.open", "sftp.read", "sftp.remove",
    "sftp.rename", "sftp.rmdir", "sftp.write",
    "shell.none", "shell.pty", "shell.spawn", "shell.unknown",
    "snippet.commandEmpty", "snippet.nameEmpty",
    "ssh.authFailed", "ssh.connectionLost", "ssh.execFailed", "ssh.hopJump", "ssh.hopTarget", "ssh.hostKeyChanged",
    "ssh.hostTrusted", "ssh.jumpConnected", "ssh.jumpCredential", "ssh.jumpForward", "ssh.keyUnusable", "ssh.loadKey",
    "ssh.monitorUnavailable", "ssh.noTerminal", "ssh.sendFailed", "ssh.sessionClosed", "ssh.sftpNoChannel",
    "ssh.sftpRefused", "ssh.vaultKeyDecode",
    "store.cycle", "store.folderMissing", "store.parentMissing",
    "tunnel.badDest", "tunnel.badPort", "tunnel.bindFailed", "tunnel.connectFailed", "tunnel.duplicate",
    "tunnel.remoteDenied", "tunnel.socksProtocol",
    "vault.badFile", "vault.badKdf", "vault.cryptoFailed", "vault.decryptFailed", "vault.exists",
    "vault.keyDuplicate", "vault.keyNameRequired", "vault.keyNotFound", "vault.locked", "vault.missing",
    "vault.noSecret", "vault.notLocked", "vault.passwordTooShort", "vault.reauthRequired",
    "vault.unlockBeforeRestore", "vault.wrongPassword",
};
// clang-format on

// Codes of the shared text table that only builds for other systems send (no PuTTY registry, no terminal or
// serial port on the device); this build never produces them.
inline constexpr std::array<std::string_view, 3> kOtherPlatformErrorCodes = {
    "import.putty.unsupported",
    "serial.unsupported",
    "shell.unsupported",
};

static_assert(std::ranges::adjacent_find(kErrorCodes, std::ranges::greater_equal{}) == kErrorCodes.end(),
              "kErrorCodes is kept sorted, each code once");

[[nodiscard]] constexpr bool is_listed_error_code(std::string_view code) noexcept {
  return std::ranges::binary_search(kErrorCodes, code);
}

}  // namespace hal
