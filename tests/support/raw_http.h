// A small HTTP/1.x client over a plain socket that sends requests byte for
// byte as the test wrote them, so malformed or unusual requests ("//mcp",
// a target of "*", chunked bodies, pipelining) reach the server verbatim.
//
//   quillmar::testing::RawConnection connection(port);
//   connection.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
//   quillmar::testing::HttpResponse reply = connection.ReadResponse();
#ifndef QUILLMAR_TESTS_SUPPORT_RAW_HTTP_H_
#define QUILLMAR_TESTS_SUPPORT_RAW_HTTP_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::testing {

struct HttpResponse {
  int status = 0;  // 0 when no complete response arrived
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first value of the header `name` (letter case aside).
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> Headers(std::string_view name) const;
  // The header names, in order, as the server spelled them.
  std::vector<std::string> HeaderNames() const;
};

class RawConnection {
 public:
  // Connects to `host` ("127.0.0.1" or "::1") at `port`. Reads give up after
  // `timeout`, so a test never hangs on a silent server.
  explicit RawConnection(int port, const std::string& host = "127.0.0.1",
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes);

  // Reads one response. For a reply to HEAD pass `head_request`: its framing
  // headers announce a body that never comes.
  HttpResponse ReadResponse(bool head_request = false);

  // Reads until `marker` has arrived, for a response that streams: what came
  // up to and including it, or nothing when the connection ended or the
  // read timed out first.
  std::optional<std::string> ReadUntil(std::string_view marker);

  // Whether the server closed the connection with no more bytes sent.
  bool ClosedByPeer();

 private:
  bool Fill();
  std::optional<std::string> ReadLine();
  bool ReadExactly(std::size_t count, std::string& out);
  bool ReadBody(HttpResponse& response);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Sends `request` on a new connection and reads one response.
HttpResponse Roundtrip(int port, std::string_view request, bool head_request = false);

}  // namespace quillmar::testing

#endif  // QUILLMAR_TESTS_SUPPORT_RAW_HTTP_H_
