/*
 * Maps what is known about a failed connect or an ended session to the error the user sees, or to
 * none for a normal end. The order of the checks matters, as the first match wins. FreeRDP's text
 * is attached as the source where a branch passes it on and it is not empty.
 */
#include "core/rdp/outcome.hpp"

#include <freerdp/error.h>

namespace hal::rdp {
namespace {

std::optional<Error> text_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return Error::message(text);
}

UserError with_text(UserError e, const std::string& text) {
  if (auto t = text_of(text)) return std::move(e).with_source(std::move(*t));
  return e;
}

}  // namespace

Error classify_connect_failure(ConnectFacts facts) {
  if (facts.recorded) return std::move(*facts.recorded);
  // Comes before the look at last_error: once the pin was accepted, a failure counts as a login
  // failure whatever code FreeRDP reports.
  if (facts.pin_accepted) return with_text(UserError("rdp.login"), facts.last_error_text);
  if (facts.tcp_refused) {
    return with_text(UserError("net.connect").with_param("target", facts.target), facts.last_error_text);
  }
  switch (facts.last_error) {
    case FREERDP_ERROR_CONNECT_FAILED:
    case FREERDP_ERROR_DNS_ERROR:
    case FREERDP_ERROR_DNS_NAME_NOT_FOUND:
      return with_text(UserError("net.connect").with_param("target", facts.target), facts.last_error_text);
    case FREERDP_ERROR_TLS_CONNECT_FAILED: return with_text(UserError("rdp.tls"), facts.last_error_text);
    default:
      // A security negotiation failure, and anything else before the TLS stage.
      return with_text(UserError("rdp.negotiate"), facts.last_error_text);
  }
}

std::optional<Error> classify_session_end(const EndFacts& facts) {
  switch (facts.cause) {
    case EndCause::Close:
    case EndCause::QueueClosed: return std::nullopt;
    case EndCause::WriteFailed: return Error(UserError("rdp.connectionLost"));
    case EndCause::CheckFailed: break;
  }
  // These reasons mean an intended logoff or disconnect, so they end the session without an error,
  // even if last_error is set.
  switch (facts.error_info) {
    case ERRINFO_LOGOFF_BY_USER:
    case ERRINFO_RPC_INITIATED_DISCONNECT:
    case ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER:
    case ERRINFO_RPC_INITIATED_LOGOFF: return std::nullopt;
    default: break;
  }
  const bool transport = facts.last_error == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED;
  // A Disconnect Provider Ultimatum without an error leaves both values clear.
  if (facts.last_error == FREERDP_ERROR_SUCCESS && (facts.error_info == 0 || facts.error_info == ERRINFO_NONE)) {
    return std::nullopt;
  }
  // Tested before the transport: a connection lost while the session is inactive is reported as
  // rdp.reactivation, not rdp.connectionLost.
  if (!facts.active) return Error(with_text(UserError("rdp.reactivation"), facts.text));
  if (transport) return Error(UserError("rdp.connectionLost"));
  return Error(with_text(UserError("rdp.protocol"), facts.text));
}

}  // namespace hal::rdp
