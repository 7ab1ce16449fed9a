#pragma once
// What sessions and their commands report to the front-end (written only): transfer progress, SFTP listings,
// local shells and serial ports, tunnel states and the host monitor's samples.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/mapping.hpp"
#include "core/model/options.hpp"
#include "core/model/part_json.hpp"

namespace hal::model {

// One progress report of an SFTP download or upload.
struct TransferProgress {
  std::string file;
  std::uint64_t index = 0;  // the file's position in the transfer's list
  std::uint64_t count = 0;  // files in the transfer
  std::uint64_t done = 0;   // bytes of this file so far
  std::uint64_t total = 0;  // this file's size
};

struct SftpEntry {
  std::string name;
  std::string path;
  bool isDir = false;  // for a symbolic link: its target is a directory
  bool isLink = false;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> modified;  // seconds since 1970, as the server reports them
  std::optional<std::uint32_t> mode;      // POSIX type and permission bits
};

struct SftpListing {
  std::string path;  // as the server resolved it
  std::vector<SftpEntry> entries;
};

enum class ShellKind { Pwsh, Powershell, Cmd, Wsl, Unix };

struct LocalShell {
  std::string id;  // what local_open takes as shellId
  std::string name;
  ShellKind kind = ShellKind::Unix;
  // How to start it; never serialized.
  std::string program;
  std::vector<std::string> args;  // after argv[0]
};

struct SerialPortEntry {
  std::string name;
  std::optional<std::string> description;
};

enum class TunnelState { Starting, Active, Failed };

struct TunnelStatus {
  Tunnel tunnel;
  TunnelState state = TunnelState::Starting;
  std::vector<Part> error;  // the last error's parts; empty when none
  std::uint32_t connections = 0;
};

struct DiskUsage {
  std::string mount;
  std::uint64_t usedKb = 0;
  std::uint64_t totalKb = 0;
};

// One sample of an SSH session's host monitor. A figure that is absent or not finite is written as null.
struct HostStats {
  std::string hostname;
  std::optional<float> cpuPercent;
  std::uint64_t memUsedKb = 0;
  std::uint64_t memTotalKb = 0;
  std::optional<double> rxBytesPerSec;
  std::optional<double> txBytesPerSec;
  std::uint64_t uptimeSecs = 0;
  std::uint32_t sessions = 0;
  std::optional<std::string> cwd;  // the interactive shell's working directory
  std::vector<DiskUsage> disks;
};

}  // namespace hal::model

template <>
struct hal::json::Record<hal::model::TransferProgress> {
  using T = hal::model::TransferProgress;
  static constexpr std::string_view name = "TransferProgress";
  static constexpr auto fields = std::tuple{
      field("file", &T::file), field("index", &T::index), field("count", &T::count),
      field("done", &T::done), field("total", &T::total),
  };
};

template <>
struct hal::json::Record<hal::model::SftpEntry> {
  using T = hal::model::SftpEntry;
  static constexpr std::string_view name = "SftpEntry";
  static constexpr auto fields = std::tuple{
      field("name", &T::name), field("path", &T::path),         field("isDir", &T::isDir), field("isLink", &T::isLink),
      field("size", &T::size), field("modified", &T::modified), field("mode", &T::mode),
  };
};

template <>
struct hal::json::Record<hal::model::SftpListing> {
  using T = hal::model::SftpListing;
  static constexpr std::string_view name = "SftpListing";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("entries", &T::entries)};
};

template <>
struct hal::json::EnumNames<hal::model::ShellKind> {
  static constexpr std::array<std::string_view, 5> names{"pwsh", "powershell", "cmd", "wsl", "unix"};
};

template <>
struct hal::json::Record<hal::model::LocalShell> {
  using T = hal::model::LocalShell;
  static constexpr std::string_view name = "LocalShell";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name), field("kind", &T::kind)};
};

template <>
struct hal::json::Record<hal::model::SerialPortEntry> {
  using T = hal::model::SerialPortEntry;
  static constexpr std::string_view name = "SerialPortEntry";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("description", &T::description)};
};

template <>
struct hal::json::EnumNames<hal::model::TunnelState> {
  static constexpr std::array<std::string_view, 3> names{"starting", "active", "failed"};
};

template <>
struct hal::json::Record<hal::model::TunnelStatus> {
  using T = hal::model::TunnelStatus;
  static constexpr std::string_view name = "TunnelStatus";
  static constexpr auto fields = std::tuple{
      field("tunnel", &T::tunnel),
      field("state", &T::state),
      field("error", &T::error),
      field("connections", &T::connections),
  };
};

template <>
struct hal::json::Record<hal::model::DiskUsage> {
  using T = hal::model::DiskUsage;
  static constexpr std::string_view name = "DiskUsage";
  static constexpr auto fields = std::tuple{
      field("mount", &T::mount),
      field("usedKb", &T::usedKb),
      field("totalKb", &T::totalKb),
  };
};

template <>
struct hal::json::Record<hal::model::HostStats> {
  using T = hal::model::HostStats;
  static constexpr std::string_view name = "HostStats";
  static constexpr auto fields = std::tuple{
      field("hostname", &T::hostname),
      field("cpuPercent", &T::cpuPercent),
      field("memUsedKb", &T::memUsedKb),
      field("memTotalKb", &T::memTotalKb),
      field("rxBytesPerSec", &T::rxBytesPerSec),
      field("txBytesPerSec", &T::txBytesPerSec),
      field("uptimeSecs", &T::uptimeSecs),
      field("sessions", &T::sessions),
      field("cwd", &T::cwd),
      field("disks", &T::disks),
  };
};
