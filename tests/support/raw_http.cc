/*
 * Speaks HTTP/1.x over a blocking TCP socket for tests, and parses the replies by hand. Fill is
 * the one place that receives bytes: it appends them to pending_, and the other readers take what
 * they need from the front and leave the rest. Bytes of a second pipelined reply therefore stay
 * buffered for the next read, so calls must consume replies in the order they arrive. Failures
 * show up as false, nullopt or a status of 0 rather than as exceptions.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quillmar::testing {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The views need not end in a null, so equal sizes are checked first and then bound the
  // comparison.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int Connect(int port, const std::string& host) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  // Only numeric addresses work, since inet_pton resolves no names; a colon, as in "::1", picks
  // IPv6.
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return -1;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return -1;
    length = sizeof *v4;
  }
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) values.push_back(value);
  }
  return values;
}

std::vector<std::string> HttpResponse::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

RawConnection::RawConnection(int port, const std::string& host, std::chrono::milliseconds timeout)
    : fd_(Connect(port, host)) {
  if (fd_ < 0) return;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder goes in as microseconds: 1500 ms becomes 1 s and 500000 us. The limit applies to
  // each recv, not to a whole response.
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawConnection::Fill() {
  if (eof_ || fd_ < 0) return false;
  char chunk[16384];
  for (;;) {
    const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    // A timeout also returns false but leaves eof_ unset, which is how ClosedByPeer tells a silent
    // server from a closed one.
    if (received == 0 || (received < 0 && errno == ECONNRESET)) eof_ = true;
    if (received <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(received));
    return true;
  }
}

std::optional<std::string> RawConnection::ReadLine() {
  for (;;) {
    // Searching the whole buffer again after each Fill finds a line end whose two bytes came in
    // separate reads.
    const std::size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

// Appends to `out`, so successive chunks add up in one body. On failure `out` is unchanged and the
// bytes received stay in pending_.
bool RawConnection::ReadExactly(std::size_t count, std::string& out) {
  while (pending_.size() < count) {
    if (!Fill()) return false;
  }
  out.append(pending_, 0, count);
  pending_.erase(0, count);
  return true;
}

bool RawConnection::ReadBody(HttpResponse& response) {
  if (EqualsIgnoringCase(response.Header("Transfer-Encoding").value_or(""), "chunked")) {
    for (;;) {
      std::optional<std::string> size_line = ReadLine();
      if (!size_line) return false;
      // Chunk sizes are hexadecimal, and parsing stops at the first other character: "1a;x" gives
      // 26. The two bytes after the data are its CRLF.
      const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      std::string crlf;
      if (!ReadExactly(size, response.body) || !ReadExactly(2, crlf)) return false;
      if (size == 0) return true;
    }
  }
  if (std::optional<std::string> length = response.Header("Content-Length")) {
    return ReadExactly(std::strtoul(length->c_str(), nullptr, 10), response.body);
  }
  // With neither header, the body runs until no more bytes can be read.
  while (Fill()) {
  }
  response.body = std::move(pending_);
  pending_.clear();
  return true;
}

HttpResponse RawConnection::ReadResponse(bool head_request) {
  HttpResponse response;
  std::optional<std::string> status_line = ReadLine();
  // "HTTP/1.1 " takes nine characters and the code three more, so 12 is the least that substr(9,
  // 3) below needs.
  if (!status_line || status_line->size() < 12) return response;
  for (;;) {
    std::optional<std::string> line = ReadLine();
    if (!line) return response;
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    const std::size_t value_start = line->find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(
        line->substr(0, colon), value_start == std::string::npos ? "" : line->substr(value_start));
  }
  const int status = std::atoi(status_line->substr(9, 3).c_str());
  // These replies end at the blank line; reading a body would wait for bytes that don't come or
  // swallow the next reply.
  const bool bodiless = head_request || status / 100 == 1 || status == 204 || status == 304;
  if (!bodiless && !ReadBody(response)) return response;
  // Set last, so a reply cut short keeps status 0 even if some headers were stored.
  response.status_line = std::move(*status_line);
  response.status = status;
  return response;
}

std::optional<std::string> RawConnection::ReadUntil(std::string_view marker) {
  std::size_t found;
  while ((found = pending_.find(marker)) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string read = pending_.substr(0, found + marker.size());
  pending_.erase(0, found + marker.size());
  return read;
}

// May block in Fill until the timeout. Bytes that arrive instead stay in pending_ for the next
// read.
bool RawConnection::ClosedByPeer() { return pending_.empty() && !Fill() && eof_; }

HttpResponse Roundtrip(int port, std::string_view request, bool head_request) {
  RawConnection connection(port);
  if (!connection.Send(request)) return {};
  return connection.ReadResponse(head_request);
}

}  // namespace quillmar::testing
