// Test support: the loopback stub server (tests/llm/stub_server.py) run as a
// child process, a throw-away certificate authority, and scoped environment
// variables.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.hpp"

namespace dz::llm::testing {

// Whether an executable of this name is on PATH.
bool have_program(std::string_view name);

// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate for 127.0.0.1 made with the openssl command.
struct Certificate {
  std::string cert_file;
  std::string key_file;
};
std::optional<Certificate> make_certificate(const std::string& dir, const std::string& name);

// One stub process; its cases and logs live in their own directory.
class StubServer {
 public:
  // Plain http, or TLS when a certificate is given. Check ok() afterwards.
  explicit StubServer(const std::optional<Certificate>& tls = std::nullopt);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // "http(s)://127.0.0.1:PORT".
  std::string origin() const;
  // A case name not used before by this process.
  static std::string fresh_case(std::string_view hint);
  // The answer plan of a case (a JSON object text, see stub_server.py).
  void set_case(const std::string& name, const std::string& plan_json) const;
  // The requests the stub received for a case, oldest first.
  std::vector<json::JsonValue> requests(const std::string& name) const;

 private:
  TempDir dir_;
  bool tls_ = false;
  int pid_ = -1;
  int port_ = 0;
};

// Sets (or unsets, for nullopt) an environment variable until destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The directory of these tests' sources, and of the recorded provider answers.
std::string test_source_dir();
std::string answers_dir();

// Why the stub cannot run here (python3, or for TLS openssl, missing); a
// stub that fails to start although they are present is a test failure.
std::optional<std::string> missing_stub_tools(bool tls);

// A header of a logged request (names are logged in lower case).
std::optional<std::string> logged_header(const json::JsonValue& request, std::string_view name);
std::string logged_body(const json::JsonValue& request);

// Shared stubs for the whole test program, started on first use: nullptr
// when python3 (or, for TLS, openssl) is missing.
struct SharedStubs {
  SharedStubs();
  TempDir cert_dir;
  std::optional<Certificate> cert;
  std::unique_ptr<StubServer> plain_server;
  std::unique_ptr<StubServer> tls_server;
  StubServer* plain = nullptr;
  StubServer* tls = nullptr;
};
SharedStubs& shared_stubs();

}  // namespace dz::llm::testing
