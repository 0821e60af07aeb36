// Runs the built core server as a child process for tests: a chosen
// environment, standard error captured to a file, signals, exit status.
//
//   auto server = quillmar::testing::ServerProcess::StartOnFreePort({{"MCP_AUTH_SECRET", "s"}});
//   quillmar::testing::HttpResponse reply = quillmar::testing::Roundtrip(server->port(), "GET
//   /health HTTP/1.1\r\nHost: x\r\n\r\n"); server->Signal(SIGTERM);
//   EXPECT_EQ(server->WaitForExit(), 0);
#ifndef QUILLMAR_TESTS_SUPPORT_SERVER_PROCESS_H_
#define QUILLMAR_TESTS_SUPPORT_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::testing {

using Environment = std::map<std::string, std::string>;

// The path of the built core server.
std::string CoreServerBinary();

// A TCP port bound on every interface, IPv6 and IPv4 alike where IPv6 is on
// (IPv4 alone where it is off), and held for the life of the object, as the
// server binds its ports.
class HeldPort {
 public:
  enum class Mode { kBound, kListening };

  explicit HeldPort(Mode mode = Mode::kBound);
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort();

  int port() const { return port_; }  // 0 when nothing could be bound

 private:
  bool Bind(int family, Mode mode);

  int fd_ = -1;
  int port_ = 0;
};

// A TCP port that nothing listens on right now, on every interface.
int FreePort();

// Where the process's standard error goes: a file that `Log` reads, or a
// pipe of one page that nobody reads, as a stalled log reader would be.
enum class ErrorOutput { kLogFile, kUnreadPipe };

// How the process is started beyond its environment.
struct Launch {
  ErrorOutput errors = ErrorOutput::kLogFile;
  // When set, both limits on the process's open files.
  std::optional<unsigned> open_file_limit = std::nullopt;
};

class ServerProcess {
 public:
  // Starts `binary` with the test's environment less every MCP_ variable,
  // plus `environment`. Does not wait for anything.
  static std::unique_ptr<ServerProcess> Spawn(const Environment& environment,
                                              const std::string& binary = CoreServerBinary(),
                                              const Launch& launch = {});

  // As Spawn for `binary` given `args`, with its standard input and output
  // as pipes that the test writes and reads.
  static std::unique_ptr<ServerProcess> SpawnPiped(const Environment& environment,
                                                   const std::vector<std::string>& args,
                                                   const std::string& binary = CoreServerBinary());

  // Starts the core server with MCP_PORT and MCP_METRICS_PORT set to free
  // ports and waits until it listens on both; tries other ports when a port
  // was taken in the meantime. Null when it never came up.
  static std::unique_ptr<ServerProcess> StartOnFreePort(const Environment& environment = {},
                                                        const Launch& launch = {});

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Kills the process if it still runs. A sanitizer's report in its log
  // fails the running test.
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  int metrics_port() const { return metrics_port_; }

  // Waits until the process itself listens on `port`; false when it ended
  // or `timeout` passed first.
  bool WaitUntilListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Everything the process wrote to standard error, once what it logged so
  // far has been written.
  std::string Log() const;
  // Waits until the log contains `text`.
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void Signal(int signal) const;

  // Standard input and output of a process from SpawnPiped.
  bool WriteInput(std::string_view bytes) const;
  void CloseInput();
  // The next line of standard output without its line feed; nothing at the
  // end of the output or after `timeout`.
  std::optional<std::string> ReadOutputLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The exit status, 128 + the signal for a process a signal ended, or
  // nothing when it is still running after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  ServerProcess(pid_t pid, std::string log_path, int port, int metrics_port)
      : pid_(pid), log_path_(std::move(log_path)), port_(port), metrics_port_(metrics_port) {}

  static std::unique_ptr<ServerProcess> Start(const Environment& environment,
                                              const std::string& binary,
                                              const std::vector<std::string>& args, bool piped,
                                              const Launch& launch = {});

  std::string LogSoFar() const;

  pid_t pid_;
  std::string log_path_;
  int port_;
  int metrics_port_;
  std::optional<int> exit_status_;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int unread_error_fd_ = -1;  // the read end of an unread standard error
  std::string output_;        // read from standard output, not yet returned
};

}  // namespace quillmar::testing

#endif  // QUILLMAR_TESTS_SUPPORT_SERVER_PROCESS_H_
