#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmar::testing {
namespace {

// The pause between two checks in the waits for a listening port, a log text and an exit, so a
// wait can overrun its timeout by about this much.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The test run may choose how many event loops every server it starts runs
// (QUILLMAR_TEST_EVENT_LOOPS), so that the suites run once per core and once
// on a single loop; a test that sets MCP_EVENT_LOOPS itself keeps its own.
std::vector<std::string> ChildEnvironment(const Environment& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("MCP_")) continue;
    entries.emplace_back(*entry);
  }
  const char* loops = std::getenv("QUILLMAR_TEST_EVENT_LOOPS");
  if (loops != nullptr && *loops != '\0' && !environment.contains("MCP_EVENT_LOOPS")) {
    entries.push_back(std::string("MCP_EVENT_LOOPS=") + loops);
  }
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

// The inodes of the sockets listening on `port`, from the kernel's tables.
std::set<std::string> ListeningSocketInodes(int port) {
  // The kernel prints the socket state in hexadecimal; 0A is TCP_LISTEN.
  constexpr std::string_view kListenState = "0A";
  // The address column ends in a colon and four upper-case hex digits, so port 8080 is looked up
  // as ":1F90". The colon ties the match to the port field.
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  // A dual-stack IPv6 socket appears in tcp6 only, even though it accepts IPv4 clients, so both
  // tables are read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // column titles
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      // The inode is the tenth column when split at white space; the two queue sizes share one
      // column, joined by a colon, as do the timer's two values.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == kListenState && local.ends_with(port_hex)) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether the process `pid` itself holds a socket listening on `port`. Tests
// run side by side and each picks free ports, so a port that accepts may
// belong to another test's server.
bool ListensOn(pid_t pid, int port) {
  const std::set<std::string> inodes = ListeningSocketInodes(port);
  // While the server is still starting this is the usual result, and it saves walking the
  // descriptor directory on each poll.
  if (inodes.empty()) return false;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor can be closed between the listing and the reading of its link; such an entry is
    // skipped, as are files and pipes.
    if (ec || !target.starts_with("socket:[")) continue;
    // "socket:[" is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so 5
    // are taken from position 8, giving "12345".
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// What a sanitizer writes first (UndefinedBehaviorSanitizer: last) when it
// reports a fault.
constexpr std::string_view kSanitizerReportLines[] = {
    "WARNING: ThreadSanitizer:",
    "FATAL: ThreadSanitizer:",
    "ERROR: AddressSanitizer:",
    "ERROR: LeakSanitizer:",
    "SUMMARY: UndefinedBehaviorSanitizer:",
};
constexpr std::size_t kLongestReport = 64 * 1024;

// At most kLongestReport bytes of the log from a sanitizer's first report
// on, or nothing without one.
std::optional<std::string> SanitizerReport(const std::string& log) {
  std::size_t first = std::string::npos;
  for (std::string_view line : kSanitizerReportLines) first = std::min(first, log.find(line));
  if (first == std::string::npos) return std::nullopt;
  return log.substr(log.rfind('\n', first) + 1, kLongestReport);
}

}  // namespace

std::string CoreServerBinary() { return QUILLMAR_BINARY_DIR "/cmd/core-server/core-server"; }

HeldPort::HeldPort(Mode mode) {
  if (!Bind(AF_INET6, mode)) Bind(AF_INET, mode);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Binds a socket of `family` to port 0 on every interface and reads the port
// the kernel chose.
bool HeldPort::Bind(int family, Mode mode) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (mode == Mode::kListening && ::listen(fd, 1) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return true;
}

int FreePort() { return HeldPort().port(); }

std::unique_ptr<ServerProcess> ServerProcess::Spawn(const Environment& environment,
                                                    const std::string& binary,
                                                    const Launch& launch) {
  return Start(environment, binary, {}, /*piped=*/false, launch);
}

std::unique_ptr<ServerProcess> ServerProcess::SpawnPiped(const Environment& environment,
                                                         const std::vector<std::string>& args,
                                                         const std::string& binary) {
  return Start(environment, binary, args, /*piped=*/true);
}

std::unique_ptr<ServerProcess> ServerProcess::Start(const Environment& environment,
                                                    const std::string& binary,
                                                    const std::vector<std::string>& args,
                                                    bool piped, const Launch& launch) {
  char log_path[] = "/tmp/quillmar-server-log-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  if (log_fd < 0) return nullptr;

  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  const std::vector<std::string> entries = ChildEnvironment(environment);
  std::vector<char*> envp;
  for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (piped && (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)) return nullptr;
  int unread_error[2] = {-1, -1};
  if (launch.errors == ErrorOutput::kUnreadPipe) {
    if (::pipe2(unread_error, O_CLOEXEC) != 0) return nullptr;
    ::fcntl(unread_error[1], F_SETPIPE_SZ, 4096);
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(piped ? input[0] : null_fd, STDIN_FILENO);
    ::dup2(piped ? output[1] : null_fd, STDOUT_FILENO);
    ::dup2(launch.errors == ErrorOutput::kUnreadPipe ? unread_error[1] : log_fd, STDERR_FILENO);
    if (launch.open_file_limit) {
      const rlimit files{.rlim_cur = *launch.open_file_limit, .rlim_max = *launch.open_file_limit};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (piped) {
    ::close(input[0]);
    ::close(output[1]);
  }
  if (unread_error[1] >= 0) ::close(unread_error[1]);
  if (pid < 0) {
    ::unlink(log_path);
    return nullptr;
  }
  auto port = [&](const char* name) {
    const auto found = environment.find(name);
    return found == environment.end() ? 0 : std::atoi(found->second.c_str());
  };
  std::unique_ptr<ServerProcess> process(
      new ServerProcess(pid, log_path, port("MCP_PORT"), port("MCP_METRICS_PORT")));
  process->input_fd_ = input[1];
  process->output_fd_ = output[0];
  process->unread_error_fd_ = unread_error[0];
  return process;
}

std::unique_ptr<ServerProcess> ServerProcess::StartOnFreePort(const Environment& environment,
                                                              const Launch& launch) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Environment with_ports = environment;
    with_ports["MCP_PORT"] = std::to_string(FreePort());
    with_ports["MCP_METRICS_PORT"] = std::to_string(FreePort());
    std::unique_ptr<ServerProcess> server = Spawn(with_ports, CoreServerBinary(), launch);
    if (server == nullptr) return nullptr;
    // The metrics listener starts on its own thread and logs before it
    // listens: once both ports are listening, the start-up log is complete
    // and a test can read what follows it.
    if (server->WaitUntilListening(server->port(), std::chrono::seconds(10)) &&
        server->WaitUntilListening(server->metrics_port(), std::chrono::seconds(10))) {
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
  // A sanitized server ends at its first report, which the test need not
  // notice otherwise: a race in what follows its last answer, say.
  if (const std::optional<std::string> report = SanitizerReport(LogSoFar())) {
    ADD_FAILURE() << "The server's sanitizer reported a fault:\n" << *report;
  }
  ::unlink(log_path_.c_str());
  CloseInput();
  if (output_fd_ >= 0) ::close(output_fd_);
  if (unread_error_fd_ >= 0) ::close(unread_error_fd_);
}

bool ServerProcess::WaitUntilListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ListensOn(pid_, port)) return true;
    // A zero timeout makes this a single check without waiting. A server that dies at start-up,
    // say because its port was taken, ends the wait at once instead of using up the timeout.
    if (WaitForExit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

std::string ServerProcess::LogSoFar() const {
  std::ifstream file(log_path_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The server's lines reach standard error from a writer thread of its own,
// shortly after the event that logged them: the log is read once it has
// stopped growing for a moment.
std::string ServerProcess::Log() const {
  constexpr auto kSettled = std::chrono::milliseconds(30);
  constexpr auto kLongest = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  std::string log = LogSoFar();
  for (;;) {
    std::this_thread::sleep_for(kSettled);
    std::string later = LogSoFar();
    if (later == log || std::chrono::steady_clock::now() >= deadline) return later;
    log = std::move(later);
  }
}

bool ServerProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (LogSoFar().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ServerProcess::Signal(int signal) const { ::kill(pid_, signal); }

// A pipe may accept just part of the bytes, so the rest is offered again until nothing is left; an
// interrupted write is simply repeated.
bool ServerProcess::WriteInput(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ServerProcess::CloseInput() {
  if (input_fd_ >= 0) ::close(input_fd_);
  // The reset makes a second call harmless, which matters because the destructor calls this too.
  input_fd_ = -1;
}

std::optional<std::string> ServerProcess::ReadOutputLine(std::chrono::milliseconds timeout) {
  // One deadline covers the whole line: each poll gets just the time that is left, so output
  // trickling in does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{output_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t n = ::read(output_fd_, chunk, sizeof chunk);
    // At the end of the output an unfinished line is not returned; its text stays in `output_`.
    if (n <= 0) return std::nullopt;
    output_.append(chunk, static_cast<std::size_t>(n));
  }
  // One read may bring several lines. If "a\nb\n" arrives at once, this call returns "a" and the
  // next returns "b" without touching the pipe.
  const std::size_t newline = output_.find('\n');
  std::string line = output_.substr(0, newline);
  output_.erase(0, newline + 1);
  return line;
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A process can be reaped just once, so later calls answer from the stored status.
  while (!exit_status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A server ended by SIGKILL (9) reports 137, the shell's convention, which keeps it apart
      // from a normal exit with a small code.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return exit_status_;
}

}  // namespace quillmar::testing
