#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/raw_http.h"

extern char** environ;

namespace quillmar::testing {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The port of a socket bound to port 0 on every interface, IPv6 and IPv4
// alike where IPv6 is on.
int BoundPort(int family) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *v4;
  }
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> ChildEnvironment(const Environment& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("MCP_")) continue;
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

bool PortAccepts(int port) { return RawConnection(port, "127.0.0.1").connected(); }

}  // namespace

std::string CoreServerBinary() { return QUILLMAR_BINARY_DIR "/cmd/core-server/core-server"; }

int FreePort() {
  const int port = BoundPort(AF_INET6);
  return port != 0 ? port : BoundPort(AF_INET);
}

std::unique_ptr<ServerProcess> ServerProcess::Spawn(const Environment& environment,
                                                    const std::string& binary) {
  char log_path[] = "/tmp/quillmar-server-log-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  if (log_fd < 0) return nullptr;

  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  const std::vector<std::string> entries = ChildEnvironment(environment);
  std::vector<char*> envp;
  for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid < 0) {
    ::unlink(log_path);
    return nullptr;
  }
  const auto port = environment.find("MCP_PORT");
  return std::unique_ptr<ServerProcess>(new ServerProcess(
      pid, log_path, port == environment.end() ? 0 : std::atoi(port->second.c_str())));
}

std::unique_ptr<ServerProcess> ServerProcess::StartOnFreePort(const Environment& environment) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Environment with_ports = environment;
    with_ports["MCP_PORT"] = std::to_string(FreePort());
    with_ports["MCP_METRICS_PORT"] = std::to_string(FreePort());
    std::unique_ptr<ServerProcess> server = Spawn(with_ports);
    if (server == nullptr) return nullptr;
    // The metrics listener starts on its own thread and logs before it
    // listens: once both ports accept, the start-up log is complete and a
    // test can read what follows it.
    const int metrics_port = std::atoi(with_ports["MCP_METRICS_PORT"].c_str());
    if (server->WaitUntilAccepting(server->port(), std::chrono::seconds(10)) &&
        server->WaitUntilAccepting(metrics_port, std::chrono::seconds(10))) {
      return server;
    }
  }
  return nullptr;
}

ServerProcess::~ServerProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(log_path_.c_str());
}

bool ServerProcess::WaitUntilAccepting(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortAccepts(port)) return true;
    if (WaitForExit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

std::string ServerProcess::Log() const {
  std::ifstream file(log_path_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool ServerProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ServerProcess::Signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return exit_status_;
}

}  // namespace quillmar::testing
