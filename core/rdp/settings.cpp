/*
 * Translates an open's parameters into FreeRDP settings in one pass, mixing the caller's host,
 * size and login with fixed choices for security, channels and drawing. Three small setters share
 * one success flag, which becomes the result.
 */
#include "core/rdp/settings.hpp"

namespace hal::rdp {

bool rdp_connector_config(rdpSettings* s, const RdpConnectParams& p) {
  bool ok = true;
  // The setter stands left of `&& ok`, so it still runs after an earlier refusal: if the port is
  // refused and the width accepted, the width is set and ok stays false.
  const auto b = [&](size_t id, bool v) { ok = freerdp_settings_set_bool(s, id, v ? TRUE : FALSE) && ok; };
  const auto u = [&](size_t id, std::uint32_t v) { ok = freerdp_settings_set_uint32(s, id, v) && ok; };
  const auto t = [&](size_t id, const char* v) { ok = freerdp_settings_set_string(s, id, v) && ok; };

  t(FreeRDP_ServerHostname, p.host.c_str());
  u(FreeRDP_ServerPort, p.port);
  b(FreeRDP_PreferIPv6OverIPv4, true);
  u(FreeRDP_DesktopWidth, p.width);
  u(FreeRDP_DesktopHeight, p.height);
  u(FreeRDP_DesktopScaleFactor, 0);

  // TLS and the two CredSSP variants stay on offer for negotiation. Legacy RDP security is off
  // because it runs without TLS.
  b(FreeRDP_TlsSecurity, true);
  b(FreeRDP_NlaSecurity, true);
  b(FreeRDP_ExtSecurity, true);
  b(FreeRDP_RdpSecurity, false);
  b(FreeRDP_NegotiateSecurityLayer, true);

  t(FreeRDP_Username, p.username.c_str());
  t(FreeRDP_Password, p.password.c_str());
  // An empty domain counts as none, leaving FreeRDP's default in place.
  if (p.domain && !p.domain->empty()) t(FreeRDP_Domain, p.domain->c_str());

  u(FreeRDP_ClientBuild, 0);
  t(FreeRDP_ClientHostname, "halcyra");
  u(FreeRDP_KeyboardType, 4);
  u(FreeRDP_KeyboardSubType, 0);
  u(FreeRDP_KeyboardFunctionKey, 12);
  u(FreeRDP_KeyboardLayout, 0);
  u(FreeRDP_ConnectionType, 6);
  t(FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
  u(FreeRDP_OsMajorType, 1);

  b(FreeRDP_AutoLogonEnabled, false);
  b(FreeRDP_AudioPlayback, false);
  b(FreeRDP_AudioCapture, false);
  b(FreeRDP_DeviceRedirection, false);
  // Without the graphics pipeline, updates arrive as ordinary bitmap and drawing orders, which the
  // software GDI below decodes in memory.
  b(FreeRDP_SupportGraphicsPipeline, false);
  b(FreeRDP_SupportMultitransport, false);
  b(FreeRDP_RemoteApplicationMode, false);
  b(FreeRDP_MstscCookieMode, false);

  u(FreeRDP_PerformanceFlags, 0x86);
  b(FreeRDP_CompressionEnabled, true);
  u(FreeRDP_CompressionLevel, 3);
  b(FreeRDP_FastPathInput, true);
  b(FreeRDP_SoftwareGdi, true);
  b(FreeRDP_DesktopResize, true);

  // The channels the session uses: the clipboard and display control.
  b(FreeRDP_RedirectClipboard, true);
  // Carries size requests to the server; DesktopResize above lets the session follow the resulting
  // change.
  b(FreeRDP_SupportDisplayControl, true);
  // The server key is pinned by our own callback; FreeRDP decides nothing and stores nothing.
  b(FreeRDP_ExternalCertificateManagement, true);
  // False undoes nothing: accepted values remain in the settings.
  return ok;
}

}  // namespace hal::rdp
