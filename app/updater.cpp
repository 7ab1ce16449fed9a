/*
 * Fetches a JSON feed over HTTPS with libcurl and reports whether the version it names is greater
 * than the one passed in. The check normalises the address, runs one blocking transfer whose
 * callbacks fill a buffer local to that call, turns transfer failures and 4xx or 5xx statuses into
 * errors, then decodes the body and compares versions. Feed address and test certificate settings
 * are read from the environment by separate functions, and the check receives them as arguments.
 * The one-time curl initialisation is the only state that outlives a call.
 */
#include "app/updater.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/model/text.hpp"

namespace hal::app {
namespace {

// A code with no entry, such as 420, gets the placeholder, so the HTTP error text is complete for
// every status. The views point at string literals and stay valid after the return.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Must run before the first easy handle is made. If two threads make the first check together,
// call_once holds the second until the initialisation has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Both callbacks write here through curl's user pointer. headers_done lets check_for_update tell a
// failure before any response from one in the middle of a body.
struct Transfer {
  std::string body;
  bool headers_done = false;
};

// The body can arrive in several pieces, so each is appended. Returning a count other than the one
// received would make curl abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headers_done = true;
  t->body.append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // An empty line ends a header block (there is one per redirect).
  if (size * n <= 2 && (data[0] == '\r' || data[0] == '\n')) t->headers_done = true;
  return size * n;
}

// The failure of the network layer, below the first part of an error.
Error curl_cause(CURLcode rc, const char* detail) {
  // A detail that is present and differs from curl's general text becomes the outer error with the
  // general text as its cause. An empty or identical detail gives one level, so the same sentence
  // is not shown twice.
  std::string text = curl_easy_strerror(rc);
  if (detail && *detail && text != detail) return Error::platform(detail, Error::platform(text));
  return Error::platform(text);
}

}  // namespace

std::string update_feed_url() {
  if (const char* raw = std::getenv("ZOLT_UPDATE_FEED")) {
    std::string_view value(raw);
    if (text::is_valid_utf8(value)) {
      std::string_view trimmed = text::trim(value);
      if (trimmed.starts_with("https://")) return std::string(trimmed);
    }
  }
  return std::string(kDefaultUpdateFeed);
}

HttpsOptions update_https_options(bool automation) {
  HttpsOptions options;
  // Returns before the environment is read, so a normal start ignores the variable.
  if (!automation) return options;
  if (const char* ca = std::getenv("HALCYRA_TEST_CA_FILE"); ca != nullptr && *ca != '\0') options.ca_file = ca;
  return options;
}

std::expected<std::string, Error> site_page_url(std::string_view feed_url, std::string_view page,
                                                std::string_view lang) {
  // Page and language must match the fixed names exactly before they are joined into the address,
  // which is why no escaping is needed below.
  if (page != "download") return std::unexpected(Error::message("unknown page: " + std::string(page)));
  if (lang != "en" && lang != "es" && lang != "pt" && lang != "zh") {
    return std::unexpected(Error::message("unknown language: " + std::string(lang)));
  }
  constexpr std::string_view scheme = "https://";
  if (!feed_url.starts_with(scheme)) return std::unexpected(Error::message("the update feed is not an https address"));
  std::string_view rest = feed_url.substr(scheme.size());
  // For "host:8443/a/feed.json" this keeps "host:8443", port included. With no slash, query or
  // fragment, find_first_of gives npos and the whole rest is the authority.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected(Error::message("the update feed has no host"));
  return std::string(scheme) + std::string(authority) + "/download?lang=" + std::string(lang);
}

// Reads " v1.4.0-rc.1" as {1, 4, 0}: trimmed, the v dropped, then cut at the first '-' or '+'. A
// pre-release therefore equals its release. Missing pieces stay 0, so "1.4" is also {1, 4, 0}.
std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = text::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  Version v{0, 0, 0};
  std::size_t piece = 0;
  for (;;) {
    if (piece == 3) return std::nullopt;
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    // from_chars stops at the first non-digit and still succeeds, so "12x" would pass as 12
    // without the loop above. A number too large for 64 bits fails here.
    auto r = std::from_chars(part.data(), part.data() + part.size(), v[piece]);
    if (r.ec != std::errc{}) return std::nullopt;
    ++piece;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

// The two sides fail differently: an unreadable feed version is an error, while an unreadable
// current version only means no update is offered. The arrays compare number by number, so {0, 10,
// 0} is greater than {0, 9, 3}.
std::expected<UpdateInfo, Error> compare_versions(std::string_view current, std::string_view latest) {
  auto l = parse_version(latest);
  if (!l) return std::unexpected(Error::message("invalid version in the update feed: " + std::string(latest)));
  auto c = parse_version(current);
  bool available = c && *l > *c;
  return UpdateInfo{std::string(current), std::string(text::trim(latest)), available};
}

std::expected<UpdateInfo, Error> check_for_update(std::string_view url, std::string_view current,
                                                  const HttpsOptions& options) {
  global_init();
  std::string location(url);
  // The location as a URL; an unparsable one never reaches the network.
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // With no flags set, curl does not guess a scheme, so an address without one is refused here.
    CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0);
    if (uc != CURLUE_OK)
      return std::unexpected(Error::platform("builder error", Error::platform(curl_url_strerror(uc))));
    char* normalised = nullptr;
    // curl allocates the normalised text, so it is copied and then released with curl_free. If
    // this step fails, the address stays as given.
    if (curl_url_get(u.get(), CURLUPART_URL, &normalised, 0) == CURLUE_OK && normalised) {
      location = normalised;
      curl_free(normalised);
    }
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(Error::message("error sending request for url (" + location + ")"));
  Transfer t;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, location.c_str());
  // Both limits are needed: this one covers the first request, the next one the redirects, so a
  // redirect to plain http fails the transfer.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The limit covers the whole transfer, redirects included, not each step.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  // Keeps curl from using signals for its timeouts, which is required when transfers run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Asked for even after a failed transfer; it stays 0 when no response came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // A refused connection leaves status 0 and takes the sending error. A 200 cut off halfway
    // gives the body error, while a 404 cut off halfway goes on to the HTTP status error below.
    if (t.headers_done && status != 0) {
      if (status >= 400 && status <= 599) {
        // The status is known: it decides, as it would have before the body.
      } else {
        return std::unexpected(Error::platform("request or response body error", curl_cause(rc, detail)));
      }
    } else {
      return std::unexpected(
          Error::platform("error sending request for url (" + location + ")", curl_cause(rc, detail)));
    }
  }
  if (status >= 400 && status <= 599) {
    std::string kind = status < 500 ? "client" : "server";
    return std::unexpected(Error::message("HTTP status " + kind + " error (" + std::to_string(status) + " " +
                                          std::string(reason_phrase(status)) + ") for url (" + location + ")"));
  }
  // A status outside 400 to 599 does not prove that a feed came back; the body still has to
  // decode.
  auto feed = json::from_slice<Feed>(t.body);
  if (!feed) {
    return std::unexpected(Error::platform("error decoding response body", Error::platform(feed.error().text())));
  }
  return compare_versions(current, feed->version);
}

}  // namespace hal::app
