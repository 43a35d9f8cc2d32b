#include "llm/stub.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json_reader.hpp"
#include "source_dir.hpp"

extern char** environ;

namespace dz::llm::testing {

namespace fs = std::filesystem;

namespace {

std::string source_dir() {
  static const std::string dir = dz::test_files::source_dir(__FILE__).string();
  return dir;
}

// Runs a program to completion with its output discarded; true on exit 0.
bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool have_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir) / std::string(name);
    if (access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "dz_llm_XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::optional<Certificate> make_certificate(const std::string& dir, const std::string& name) {
  if (!have_program("openssl")) return std::nullopt;
  Certificate c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  bool ok = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", c.key_file, "-out", c.cert_file, "-days", "2", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (!ok) return std::nullopt;
  return c;
}

StubServer::StubServer(const std::optional<Certificate>& tls) : tls_(tls.has_value()) {
  if (!have_program("python3") || dir_.path().empty()) return;
  std::vector<std::string> argv = {"python3", source_dir() + "/stub_server.py", "--dir", dir_.path()};
  if (tls) {
    argv.insert(argv.end(), {"--cert", tls->cert_file, "--key", tls->key_file});
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.starts_with("PORT ")) port_ = std::atoi(line.c_str() + 5);
}

StubServer::~StubServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string StubServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string StubServer::fresh_case(std::string_view hint) {
  static std::atomic<int> next{0};
  return std::string(hint) + "-" + std::to_string(next++);
}

void StubServer::set_case(const std::string& name, const std::string& plan_json) const {
  std::ofstream(dir_.path() + "/" + name + ".json", std::ios::binary) << plan_json;
}

std::vector<json::JsonValue> StubServer::requests(const std::string& name) const {
  std::vector<json::JsonValue> out;
  std::ifstream log(dir_.path() + "/" + name + ".log", std::ios::binary);
  std::string line;
  while (std::getline(log, line)) {
    auto v = json::json_from_str(line);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string answers_dir() { return source_dir() + "/answers"; }

std::string test_source_dir() { return source_dir(); }

std::optional<std::string> missing_stub_tools(bool tls) {
  if (!have_program("python3")) return "python3 not installed";
  if (tls && !have_program("openssl")) return "openssl not installed";
  return std::nullopt;
}

std::optional<std::string> logged_header(const json::JsonValue& request, std::string_view name) {
  for (const json::JsonValue& h : request.as_object().find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == name) return h.as_array()[1].as_string();
  }
  return std::nullopt;
}

std::string logged_body(const json::JsonValue& request) { return request.as_object().find("body")->as_string(); }

SharedStubs::SharedStubs() {
  // Tests reach the stub directly, whatever proxy the machine sets.
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
  plain_server = std::make_unique<StubServer>();
  if (plain_server->ok()) plain = plain_server.get();
  cert = make_certificate(cert_dir.path(), "stub");
  if (cert) {
    tls_server = std::make_unique<StubServer>(cert);
    if (tls_server->ok()) tls = tls_server.get();
  }
}

SharedStubs& shared_stubs() {
  static SharedStubs stubs;
  return stubs;
}

}  // namespace dz::llm::testing
