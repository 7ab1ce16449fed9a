#pragma once
// What a test compares of an error: its code, or its text marked as carrying no code; and the system's text
// for an errno value.

#include <expected>
#include <string>
#include <system_error>

#include "core/model/error.hpp"

namespace hal::testing {

inline std::string code_of(const Error& error) {
  const UserError* user = error.as_user();
  return user ? std::string(user->code()) : "(not coded) " + error.display();
}
template <class T>
std::string code_of(const std::expected<T, Error>& r) {
  return r ? "ok" : code_of(r.error());
}

inline std::string os_message(int errnum) { return std::generic_category().message(errnum); }

}  // namespace hal::testing
