/*
 * Gives each store test a fresh directory and records filled with plain defaults. SetUp makes the
 * directory and puts its path in dir_, from which the tests build their file paths, and TearDown
 * deletes it with its contents. Ids are made from small integers, so a parent or jump host is
 * linked by repeating its number.
 */
#pragma once
// A temporary data folder and small builders of records for the store tests.

#include "core/model/error.hpp"
#include "core/model/tree.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/support/error_code.hpp"

namespace halcyra_test {
using hal::testing::code_of;

namespace fs = std::filesystem;
using hal::model::Connection;
using hal::model::Folder;
using hal::model::Protocol;
using hal::model::Tunnel;
using hal::model::TunnelKind;

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halcyra-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

// Only the low byte of n is used, so 1 and 257 give the same id. The two fixed bytes give the form
// of a version 4 UUID.
inline hal::Uuid id_of(int n) {
  hal::Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

inline Folder folder(int id, std::optional<int> parent = {}, std::string name = "f") {
  Folder f;
  f.id = id_of(id);
  if (parent) f.parentId = id_of(*parent);
  f.name = std::move(name);
  return f;
}

inline Connection conn(int id, std::string name, Protocol protocol = Protocol::Ssh, std::optional<int> jump = {}) {
  Connection c;
  c.id = id_of(id);
  c.name = std::move(name);
  c.protocol = protocol;
  c.host = "10.0.0.1";
  c.port = 22;
  c.username = "u";
  if (jump) c.jumpHostId = id_of(*jump);
  return c;
}

// Gives "-" for a success, for an error without a user error and for an absent key alike.
template <class T>
std::string param_of(const std::expected<T, hal::Error>& r, const std::string& key) {
  if (r || !r.error().as_user()) return "-";
  auto& p = r.error().as_user()->params();
  auto it = p.find(key);
  return it == p.end() ? "-" : it->second;
}

}  // namespace halcyra_test
