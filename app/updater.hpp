#pragma once
// The update check: fetches the update feed over HTTPS and tells whether a newer version is published.
// It downloads and installs nothing and keeps nothing between calls.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/error.hpp"
#include "core/model/mapping.hpp"

namespace hal::app {

inline constexpr std::string_view kAppVersion = "0.2.2";
// The maker's update host; only the path is fixed.
inline constexpr std::string_view kDefaultUpdateFeed =
    "https://halcyradesk.app/downloads/updates/halcyradesk/latest.json";

struct Feed {
  std::string version;
};

struct UpdateInfo {
  std::string current;
  std::optional<std::string> latest;
  bool available = false;
};

using Version = std::array<std::uint64_t, 3>;

// The feed location: `ZOLT_UPDATE_FEED` trimmed, when it begins with "https://"; else the built-in one.
std::string update_feed_url();
std::optional<Version> parse_version(std::string_view text);
std::expected<UpdateInfo, Error> compare_versions(std::string_view current, std::string_view latest);

struct HttpsOptions {
  std::optional<std::filesystem::path> ca_file;  // tests only: trust this CA instead of the system's
  long timeout_ms = 15000;
};

// Fetches the feed at `url` and compares it with `current`. Blocks: run it on the blocking pool.
std::expected<UpdateInfo, Error> check_for_update(std::string_view url, std::string_view current,
                                                  const HttpsOptions& options = {});

// The HTTPS settings of the update check. In a window started with --automation, and only then,
// `HALCYRA_TEST_CA_FILE` names a PEM file trusted in place of the system's store (the end-to-end tests' feed).
HttpsOptions update_https_options(bool automation);

// The address of one of the site's pages in a language: the scheme and authority of `feed_url` (an https URL),
// then "/download?lang=" and the code. Only the page "download" and the codes en, es, pt and zh exist; anything
// else is refused with "unknown page: …" or "unknown language: …".
std::expected<std::string, Error> site_page_url(std::string_view feed_url, std::string_view page,
                                                std::string_view lang);

}  // namespace hal::app

template <>
struct hal::json::Record<hal::app::Feed> {
  static constexpr std::string_view name = "Feed";
  static constexpr auto fields = std::tuple{field("version", &hal::app::Feed::version)};
};
template <>
struct hal::json::Record<hal::app::UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{field("current", &hal::app::UpdateInfo::current),
                                            field("latest", &hal::app::UpdateInfo::latest),
                                            field("available", &hal::app::UpdateInfo::available)};
};
