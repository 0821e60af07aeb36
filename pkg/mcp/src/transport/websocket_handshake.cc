/*
 * Decides whether an HTTP request may become a WebSocket connection and builds the reply that
 * switches protocols. CheckWebSocketUpgrade runs its tests in a fixed order and turns the first
 * failure into a refusal with a status; a request that passes yields the accept key and
 * subprotocol that HandshakeReply can write out. IsSameOrigin gets the host of an origin from
 * UrlHost, which strips a URL down to its authority and leaves that to AuthorityHost and
 * DecodeHost. No state is kept between calls.
 */
#include "quillmar/mcp/transport/detail/websocket_handshake.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>
#include <optional>
#include <utility>

#include "quillmar/mcp/protocol/text.h"
#include "transport/boost_names.h"

namespace mcp {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kNotWebSocketProtocol =
    "websocket: the client is not using the websocket protocol: ";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBase64Character(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '/';
}

// Whether any value of the header `name`, read as a comma-separated list,
// holds `token`.
bool HeaderHasToken(const http::request_header<>& request, http::field name,
                    std::string_view token) {
  // A header may be sent more than once, so the fields of that name are searched in turn. Case
  // does not count: "keep-alive, Upgrade" holds "upgrade".
  auto [begin, end] = request.equal_range(name);
  for (auto field = begin; field != end; ++field) {
    bool found = false;
    ForEachPiece(field->value(), ',', [&](std::string_view piece) {
      found = found || boost::beast::iequals(Trim(piece), token);
    });
    if (found) return true;
  }
  return false;
}

// A key decodes to exactly 16 bytes only as 22 base64 characters and "==".
bool IsValidChallengeKey(std::string_view key) {
  // 24 characters less "==" leave 22 of 6 bits each: 132 bits, enough for the 128 of a 16-byte
  // key. A missing header reads as empty and fails here.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22)) {
    if (!IsBase64Character(c)) return false;
  }
  return true;
}

bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// Whether every '%' in `text` starts a two-digit hex escape.
bool HasWellFormedEscapes(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
  }
  return true;
}

// Checks the shape only: "", ":" and ":8080" pass, ":80a" does not.
bool IsValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// Brackets and the colon are included because DecodeHost is given the host with its port, as in
// "[::1]:80".
bool IsHostCharacter(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsAsciiLetter(c) || IsAsciiDigit(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// The host with its escapes decoded. Only escapes of non-ASCII bytes and of
// '%' itself may appear in a host.
std::optional<std::string> DecodeHost(std::string_view host) {
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') {
      if (!IsHostCharacter(host[i])) return std::nullopt;
      decoded.push_back(host[i]);
      continue;
    }
    if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) {
      return std::nullopt;
    }
    // "%C3" gives 12 * 16 + 3 = 195 and is kept, "%25" gives 37, the '%' itself, while "%41" gives
    // 65, plain ASCII, and fails the host.
    const int byte = HexDigitValue(host[i + 1]) * 16 + HexDigitValue(host[i + 2]);
    if (byte < 0x80 && byte != '%') return std::nullopt;
    decoded.push_back(static_cast<char>(byte));
    i += 2;
  }
  return decoded;
}

// The host of an authority ("user@host:port"), port included.
std::optional<std::string> AuthorityHost(std::string_view authority) {
  // The last '@' ends the user part, so "a@b@h:80" leaves "h:80".
  const std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view colon_port;
  if (host.starts_with('[')) {
    // Colons inside the brackets belong to the address, so the port is looked for only behind the
    // last bracket: "[::1]:80" gives ":80".
    const std::size_t bracket = host.rfind(']');
    if (bracket == std::string_view::npos) return std::nullopt;
    colon_port = host.substr(bracket + 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!IsValidOptionalPort(colon_port)) return std::nullopt;
  return DecodeHost(host);
}

// Splits off a leading "scheme:". Leaves `url` alone when it does not start
// with a scheme; fails on a colon with nothing before it.
bool SplitScheme(std::string_view& url, bool& has_scheme) {
  has_scheme = false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (IsAsciiLetter(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter. "1a:b" therefore counts as having none, and UrlHost then
      // refuses it for the colon in its first segment.
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      has_scheme = true;
      url.remove_prefix(i + 1);
    }
    return true;
  }
  return true;
}

// Returns a refusal, or nothing when the request may go on. A request without an Origin header
// passes without `check_origin` being asked.
std::optional<WebSocketRefusal> CheckOrigin(const http::request_header<>& request,
                                            const WebSocketUpgrader& upgrader) {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return std::nullopt;
  if (upgrader.check_origin(origin->value(), request[http::field::host])) return std::nullopt;
  return WebSocketRefusal{http::status::forbidden, "websocket: request origin not allowed"};
}

}  // namespace

// Nothing means the URL does not parse; an empty string means it parses but names no host, as with
// "/path". The fragment goes first, then the scheme, then the query, so that a '/' or ':' in the
// fragment or query is not taken for part of the authority or path.
std::optional<std::string> UrlHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t hash = url.find('#');
  if (hash != std::string_view::npos && !HasWellFormedEscapes(url.substr(hash + 1))) {
    return std::nullopt;
  }
  url = url.substr(0, hash);
  bool has_scheme = false;
  if (!SplitScheme(url, has_scheme)) return std::nullopt;
  url = url.substr(0, url.find('?'));
  if (!url.starts_with('/')) {
    if (has_scheme) return std::string();  // opaque, as in "mailto:x"
    const std::string_view first_segment = url.substr(0, url.find('/'));
    if (first_segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::optional<std::string> host = std::string();
  if (url.starts_with("//") && (has_scheme || !url.starts_with("///"))) {
    url.remove_prefix(2);
    const std::size_t slash = url.find('/');
    host = AuthorityHost(url.substr(0, slash));
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  if (!host || !HasWellFormedEscapes(url)) return std::nullopt;
  return host;
}

bool IsSameOrigin(std::string_view origin, std::string_view host) {
  const std::optional<std::string> origin_host = UrlHost(origin);
  return origin_host.has_value() && boost::beast::iequals(*origin_host, host);
}

// The order of the tests decides which refusal a request with several problems gets. The origin is
// checked before the key, so a foreign origin gets its 403 even when the key is malformed.
WebSocketUpgradeDecision CheckWebSocketUpgrade(const http::request_header<>& request,
                                               const WebSocketUpgrader& upgrader) {
  if (!HeaderHasToken(request, http::field::connection, "upgrade")) {
    return WebSocketRefusal{http::status::bad_request,
                            std::string(kNotWebSocketProtocol)
                                .append("'upgrade' token not found in 'Connection' header")};
  }
  if (!HeaderHasToken(request, http::field::upgrade, "websocket")) {
    return WebSocketRefusal{http::status::bad_request,
                            std::string(kNotWebSocketProtocol)
                                .append("'websocket' token not found in 'Upgrade' header")};
  }
  if (request.method_string() != "GET") {
    return WebSocketRefusal{http::status::method_not_allowed,
                            std::string(kNotWebSocketProtocol).append("request method is not GET")};
  }
  if (!HeaderHasToken(request, http::field::sec_websocket_version, "13")) {
    return WebSocketRefusal{
        http::status::bad_request,
        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (std::optional<WebSocketRefusal> refusal = CheckOrigin(request, upgrader)) return *refusal;
  const std::string_view key = request[http::field::sec_websocket_key];
  if (!IsValidChallengeKey(key)) {
    return WebSocketRefusal{http::status::bad_request,
                            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must "
                            "be Base64 encoded value of 16-byte in length"};
  }
  // A subprotocol the client did not offer is no reason to refuse: the acceptance then carries an
  // empty one. On a match the server's own spelling is returned.
  std::string subprotocol;
  if (!upgrader.subprotocol.empty() &&
      HeaderHasToken(request, http::field::sec_websocket_protocol, upgrader.subprotocol)) {
    subprotocol = upgrader.subprotocol;
  }
  return WebSocketAcceptance{ComputeAcceptKey(key), std::move(subprotocol)};
}

// Hashes the key as the client sent it, still in base64, followed by the fixed GUID. The 20-byte
// SHA-1 digest becomes 28 base64 characters.
std::string ComputeAcceptKey(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  namespace detail = boost::beast::detail;
  detail::sha1_context context;
  detail::init(context);
  detail::update(context, client_key.data(), client_key.size());
  detail::update(context, kGuid.data(), kGuid.size());
  unsigned char digest[detail::sha1_context::digest_size];
  detail::finish(context, digest);
  std::string accept(detail::base64::encoded_size(sizeof digest), '\0');
  accept.resize(detail::base64::encode(accept.data(), digest, sizeof digest));
  return accept;
}

// Both arguments go into the header lines as they are. An empty subprotocol leaves its line out,
// and the blank line at the end closes the header, after which the stream carries frames.
std::string HandshakeReply(std::string_view accept_key, std::string_view subprotocol) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  reply.append(accept_key).append("\r\n");
  if (!subprotocol.empty())
    reply.append("Sec-WebSocket-Protocol: ").append(subprotocol).append("\r\n");
  reply.append("\r\n");
  return reply;
}

}  // namespace mcp
