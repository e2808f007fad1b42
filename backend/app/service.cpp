#include "app/service.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/files.h"
#include "common/peer_owner.h"
#include "app/engine_proof.h"
#include "common/text.h"
#include "engine/store/environment.h"
#include "diagnostics/activity_log.h"
#include "engine/store/environment.h"

namespace velatone::app {

namespace {

// Unread body bytes that are read and dropped after a reply rather than
// closing the connection.
constexpr uint64_t DRAIN_LIMIT = 64u << 10;

// What the hooks of one request share; each connection has its own thread,
// so one request at a time per thread. Reset after every reply.
struct RequestState {
  bool seen = false;        // the pre-routing hook ran
  bool guarded = false;     // the guard let the request on: its replies tell the start's mark
  bool trusted = false;     // a reply with the page may hold the page's secrets
  std::string challenge;    // the request's challenge, which its replies answer
  std::optional<RouteMatch> match;
  bool close = false;       // close the connection after the reply
};
thread_local RequestState current;

constexpr const char* ANOTHER_USER = "the connection comes from another local user";
constexpr const char* CANNOT_TELL = "the owner of the connection cannot be told";

// The far end of the connection `sock` and this process's end, or none
// when it holds no connection any more.
std::optional<std::pair<Endpoint, Endpoint>> connection_ends(int sock) {
  auto endpoint = [](const sockaddr_storage& a) -> Endpoint {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      return {text, ntohs(v4.sin_port)};
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  };
  sockaddr_storage peer{}, local{};
  socklen_t peer_size = sizeof peer, local_size = sizeof local;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return std::nullopt;
  return std::make_pair(endpoint(peer), endpoint(local));
}

// Why a connection whose far end is `peer` is refused, or none: that end
// must be an open socket of the user who runs this service. One whose
// socket is closed already is refused too, counted as another user's where
// the kernel still tells whose it was.
const char* owner_refusal(const PeerSocket& peer) {
  if (peer.open && peer.owner == geteuid()) return nullptr;
  if (peer.owner && *peer.owner != geteuid()) return ANOTHER_USER;
  return CANNOT_TELL;
}

std::string trim_blanks(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r' || s[a] == '\f' || s[a] == '\v')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r' ||
                   s[b - 1] == '\f' || s[b - 1] == '\v'))
    --b;
  return std::string(s.substr(a, b - a));
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool chunked(const httplib::Request& request) {
  return ascii_lower(request.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// The declared Content-Length, or none when absent or not a plain number.
std::optional<uint64_t> content_length(const httplib::Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  std::string text = trim_blanks(request.get_header_value("Content-Length"));
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// True when body bytes may follow the headers.
bool body_pending(const httplib::Request& request) {
  if (chunked(request)) return true;
  if (!request.has_header("Content-Length")) return false;
  auto n = content_length(request);
  return !n || *n > 0;
}

// Replies go out as they are, whatever encodings the client offers: over
// loopback compressing costs far more time than the bytes it saves. The
// library compresses when the request offers an encoding, so the offer is
// dropped before the library looks at it.
void refuse_compression(const httplib::Request& request) {
  const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
}

// The answer to every fetch of a service worker's script. Velatone
// registers none, so a worker registered here belongs to another program
// that held the port while the engine was away; when the browser checks it
// for an update it gets this script instead, which takes its place at
// once, removes itself and loads its pages again from the engine.
constexpr const char* WORKER_REMOVAL_SCRIPT =
    "self.addEventListener('install', () => self.skipWaiting());\n"
    "self.addEventListener('activate', (event) => event.waitUntil(self.registration.unregister()\n"
    "  .then(() => self.clients.matchAll({ type: 'window', includeUncontrolled: true }))\n"
    "  .then((pages) => Promise.all(pages.map((page) => page.navigate(page.url).catch(() => null))))));\n";

// Sends the reply's body and then closes the connection: the library ends
// a connection whose content provider reports failure.
void close_after(httplib::Response& response) {
  response.headers.erase("Connection");
  response.set_header("Connection", "close");
  if (response.content_provider_ || response.body.empty()) return;
  auto body = std::make_shared<std::string>(std::move(response.body));
  response.body.clear();
  std::string type = response.get_header_value("Content-Type");
  response.headers.erase("Content-Type");
  response.set_content_provider(body->size(), type,
                                [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                  sink.write(body->data() + offset, length);
                                  return false;
                                });
}

// One thread per connection: a kept-alive connection never waits for a
// pool thread. shutdown() waits until every connection has ended.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    auto body = [this, fn = std::move(fn)] {
      diagnostics::guard_thread("http_connection", fn);
      std::lock_guard lock(mutex_);
      --running_;
      done_.notify_all();
    };
    try {
      std::thread(body).detach();
    } catch (const std::system_error&) {
      body();  // no thread to be had: serve it on the accepting thread
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t running_ = 0;
};

// Path segments after the leading "/": "/" gives one empty segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool match_pattern(const std::string& pattern, const std::vector<std::string_view>& parts,
                   std::vector<std::string>& params) {
  std::vector<std::string_view> want = segments(pattern);
  if (want.size() != parts.size()) return false;
  params.clear();
  for (size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i];
    if (w.size() >= 2 && w.front() == '<' && w.back() == '>') {
      if (parts[i].empty()) return false;
      params.emplace_back(parts[i]);
    } else if (w != parts[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

int port_from_environment() {
  const char* raw = std::getenv("TALLOWMERE_PORT");
  if (!raw) return DEFAULT_PORT;
  std::string text = trim_blanks(raw);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 1'000'000'000)
    throw std::invalid_argument("TALLOWMERE_PORT is not a whole number: " + std::string(raw));
  return static_cast<int>(negative ? -value : value);
}

Addresses addresses_for(int port) {
  Addresses a;
  a.port = port;
  a.url = "http://127.0.0.1:" + std::to_string(port);
  a.hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  for (const std::string& host : a.hosts) a.origins.push_back("http://" + host);
  return a;
}

HttpError::HttpError(int status, httplib::Headers headers)
    : std::runtime_error("HTTP " + std::to_string(status)), status_(status), headers_(std::move(headers)) {}

// ---- Call

Call::Call(const Service& service, const httplib::Request& request, httplib::Response& response,
           std::vector<std::string> params, const httplib::ContentReader* reader)
    : service(service), request(request), response(response), params_(std::move(params)), reader_(reader) {}

bool Call::declares_body() const { return chunked(request) || request.has_header("Content-Length"); }

bool Call::declares_json() const {
  std::string type = request.get_header_value("Content-Type");
  type = ascii_lower(trim_blanks(type.substr(0, type.find(';'))));
  if (type == "application/json") return true;
  return type.rfind("application/", 0) == 0 && type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0;
}

bool Call::stream_body(const std::function<bool(const char*, size_t)>& sink) {
  if (body_state_ != BodyState::unread) throw std::logic_error("the request body was read already");
  if (!body_pending(request) || !reader_) {
    body_state_ = body_pending(request) ? BodyState::stopped : BodyState::done;
    return !body_pending(request);
  }
  bool ok = (*reader_)([&](const char* data, size_t size) { return sink(data, size); });
  body_state_ = ok ? BodyState::done : BodyState::stopped;
  return ok;
}

bool Call::stream_multipart(const httplib::MultipartContentHeader& part,
                            const std::function<bool(const char*, size_t)>& sink) {
  if (body_state_ != BodyState::unread) throw std::logic_error("the request body was read already");
  if (!body_pending(request) || !reader_) {
    body_state_ = body_pending(request) ? BodyState::stopped : BodyState::done;
    return !body_pending(request);
  }
  bool ok = (*reader_)(part, [&](const char* data, size_t size) { return sink(data, size); });
  body_state_ = ok ? BodyState::done : BodyState::stopped;
  return ok;
}

std::string Call::read_body(size_t cap) {
  if (auto declared = content_length(request); declared && *declared > cap) {
    body_state_ = BodyState::stopped;
    throw HttpError(413);
  }
  std::string body;
  bool too_large = false;
  bool ok = stream_body([&](const char* data, size_t size) {
    if (body.size() + size > cap) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (too_large) throw HttpError(413);
  if (!ok) throw HttpError(400);
  return body;
}

Json Call::json_strict(size_t cap) {
  if (!declares_json()) throw HttpError(415);
  std::string body = read_body(cap);
  try {
    return parse_json(body);
  } catch (const Json::exception&) {
    throw HttpError(400);
  }
}

bool empty_json(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

Json Call::json_lenient(size_t cap) {
  if (!declares_json()) return Json::object();
  std::string body = read_body(cap);
  Json value;
  try {
    value = parse_json(body);
  } catch (const Json::exception&) {
    return Json::object();
  }
  return empty_json(value) ? Json::object() : value;
}

void Call::close_after_reply() { current.close = true; }

bool Call::trusted() const { return current.trusted; }

// ---- table and guard

Lookup lookup(const std::vector<Route>& routes, const std::string& method, const std::string& path) {
  Lookup result;
  std::vector<std::string_view> parts = segments(path);
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  std::vector<std::string> params;
  bool path_known = false;
  for (size_t i = 0; i < routes.size(); ++i) {
    if (!match_pattern(routes[i].pattern, parts, params)) continue;
    path_known = true;
    auto add = [&](const std::string& m) {
      if (std::find(result.allow.begin(), result.allow.end(), m) == result.allow.end()) result.allow.push_back(m);
    };
    add(routes[i].method);
    if (routes[i].method == "GET") add("HEAD");
    if (!result.match && routes[i].method == wanted) result.match = RouteMatch{i, params};
  }
  if (result.match) {
    result.allow.clear();
  } else {
    result.status = path_known ? 405 : 404;
    if (!path_known) result.allow.clear();
  }
  return result;
}

namespace {

// The values of every header `name` has in the request, whole (the
// library's accessors stop at a NUL byte).
std::vector<std::string_view> header_values(const httplib::Request& request, const char* name) {
  std::vector<std::string_view> values;
  auto [from, to] = request.headers.equal_range(name);
  for (auto it = from; it != to; ++it) values.emplace_back(it->second);
  return values;
}

// Whether the request has the header `name` exactly once, with `value`.
bool sole_header(const httplib::Request& request, const char* name, std::string_view value) {
  auto values = header_values(request, name);
  return values.size() == 1 && values[0] == value;
}

// Whether `given` is `secret`, in a time that does not tell how much of it matched.
bool same_secret(std::string_view given, const std::string& secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

bool starts_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(std::string(text.substr(0, prefix.size()))) == prefix;
}

}  // namespace

int guard(const Addresses& addresses, const httplib::Request& request) {
  auto in = [](const std::vector<std::string>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
  };
  auto hosts = header_values(request, "Host");
  if (hosts.size() != 1 || !in(addresses.hosts, hosts[0])) return 403;
  auto origins = header_values(request, "Origin");
  if (origins.size() > 1 || (origins.size() == 1 && !origins[0].empty() && !in(addresses.origins, origins[0])))
    return 403;
  for (std::string_view site : header_values(request, "Sec-Fetch-Site"))
    if (site == "cross-site") return 403;
  return 0;
}

Standing standing(const httplib::Request& request, const std::string& page_token) {
  bool marked = false;
  for (const auto& [name, value] : request.headers)
    if (starts_ci(name, "sec-fetch-") || ascii_lower(name) == "service-worker-navigation-preload") marked = true;
  if (!marked) return Standing::program;
  auto tokens = header_values(request, PAGE_TOKEN_HEADER);
  if (tokens.size() == 1 && same_secret(tokens[0], page_token)) return Standing::page;
  auto [from, to] = request.params.equal_range(PAGE_TOKEN_PARAM);
  if (from != to && std::next(from) == to && same_secret(from->second, page_token)) return Standing::page;
  if (sole_header(request, "Sec-Fetch-Mode", "navigate") && sole_header(request, "Sec-Fetch-Dest", "document") &&
      !request.has_header("Service-Worker-Navigation-Preload") && !request.has_header("Service-Worker"))
    return sole_header(request, "Sec-Fetch-Site", "none") ? Standing::user_navigation : Standing::navigation;
  return Standing::stranger;
}

// ---- replies

void reply_json(httplib::Response& response, const Json& value, int status) {
  response.status = status;
  response.set_content(value.dump(), "application/json");
}

void reply_ok(httplib::Response& response) { reply_json(response, Json{{"ok", true}}); }

void reply_id(httplib::Response& response, const std::string& sid) { reply_json(response, Json{{"id", sid}}); }

bool disk_full(std::exception_ptr failure) { return no_room_error(failure) != 0; }

std::string failure_message(std::exception_ptr failure, const fs::path& data) {
  return disk_full(failure) ? "There is not enough free space in " + data.string() + "." : SOMETHING_WENT_WRONG;
}

void reply_error(httplib::Response& response, int status, const std::string& message) {
  reply_json(response, Json{{"error", message}}, status);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return status >= 500 ? "Server Error" : "Error";
  }
}

std::string error_page(int status) {
  std::string title = std::to_string(status) + " " + reason(status);
  return "<!doctype html>\n<html lang=\"en\">\n<title>" + title + "</title>\n<h1>" + reason(status) + "</h1>\n</html>\n";
}

// ---- service

void keep_freed_memory() {
  // The largest blocks still served from the heap (the allocator's own
  // ceiling for its adaptive threshold), and the free memory at the top of
  // a heap that is kept rather than returned.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

Service::Service(Addresses addresses, std::vector<Route> routes)
    : addresses_(std::move(addresses)),
      routes_(std::move(routes)),
      proof_(engine_proof(engine::env().data)),
      page_key_(app::page_key(proof_)),
      signer_(proof_),
      start_(new_start(page_key_)),
      tickets_(proof_) {
  using HR = httplib::Server::HandlerResponse;
  // Every reply past the guard (and the service admits only its own user's
  // connections) tells this start's mark and answers the request's
  // challenge, whoever asks: the signature proves the engine and gives
  // nothing away. A refusal, or an error the library answers before the
  // guard has run, carries neither.
  auto mark = [this](httplib::Response& response) {
    if (!current.guarded) return;
    response.set_header(START_HEADER, start_.start);
    if (!current.challenge.empty())
      response.set_header(PROOF_HEADER, signer_.sign(challenge_message(current.challenge, start_.start)));
  };
  server_.set_keep_alive_max_count(1'000'000);
  server_.new_task_queue = [] { return new ThreadPerConnection; };

  // The guard, then the table's 404 and 405, before the library reads any
  // body. Parsed ranges are dropped: only routes that serve ranges read the
  // Range header themselves.
  server_.set_pre_routing_handler([this, mark](const httplib::Request& request, httplib::Response& response) {
    const_cast<httplib::Request&>(request).ranges.clear();
    refuse_compression(request);
    current = RequestState{};
    current.seen = true;
    int refused = guard(addresses_, request);
    current.guarded = !refused;
    if (auto challenges = header_values(request, CHALLENGE_HEADER);
        challenges.size() == 1 && secret_form(challenges[0]))
      current.challenge = challenges[0];
    if (!refused && request.get_header_value("Service-Worker") == "script") {
      response.set_header("Cache-Control", "no-store");
      response.set_content(WORKER_REMOVAL_SCRIPT, "text/javascript; charset=utf-8");
      if (body_pending(request)) close_after(response);
      return HR::Handled;
    }
    Lookup found;
    if (!refused) {
      // A browser's request that is not the page's gets the page alone: with
      // the page's secrets only for a navigation the user made, or one of
      // the page's own that brings a ticket; without them for anything else
      // (another page's window.open, a service worker's fetch, a navigation
      // preload), so that such a page can only tell the user what to do.
      // Whatever request shows a ticket uses it up.
      Standing who = standing(request, start_.page_token);
      const bool page = request.path == "/" && (request.method == "GET" || request.method == "HEAD");
      bool ticket = false;
      if (auto [from, to] = request.params.equal_range(TICKET_PARAM); from != to)
        ticket = std::next(from) == to && tickets_.redeem(from->second, static_cast<long long>(epoch_seconds()));
      current.trusted = page && (who == Standing::program || who == Standing::user_navigation ||
                                 (who == Standing::navigation && ticket));
      if (who != Standing::program && who != Standing::page && !page) refused = 403;
    }
    mark(response);
    if (!refused) {
      found = lookup(routes_, request.method, request.path);
      refused = found.status;
    }
    if (!refused) {
      current.match = std::move(found.match);
      return HR::Unhandled;
    }
    response.status = refused;
    if (refused == 405) {
      std::string allow;
      for (const std::string& m : found.allow) allow += (allow.empty() ? "" : ", ") + m;
      response.set_header("Allow", allow);
    }
    if (body_pending(request)) current.close = true;
    return HR::Handled;
  });

  // Every reply of status 400 or more passes here: a route's own body is
  // kept; a reply without one gets the standard error page.
  server_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (!current.seen) {
          // Refused by the library before the guard ran (a malformed Range
          // header, for one): the guard still decides first.
          const_cast<httplib::Request&>(request).ranges.clear();
          refuse_compression(request);
          if (guard(addresses_, request)) {
            response.status = 403;
          }
          if (body_pending(request)) current.close = true;
        }
        if (response.body.empty() && !response.content_provider_)
          response.set_content(error_page(response.status), "text/html; charset=utf-8");
        if (current.close) close_after(response);
        return HR::Handled;
      }));

  server_.set_exception_handler([mark](const httplib::Request& request, httplib::Response& response,
                                   std::exception_ptr failure) {
    response.body.clear();
    response.content_provider_ = nullptr;
    response.content_length_ = 0;
    try {
      std::rethrow_exception(failure);
    } catch (const HttpError& e) {
      response.headers.clear();
      mark(response);
      response.status = e.status();
      for (const auto& [name, value] : e.headers()) response.set_header(name, value);
      if (e.status() == 413) current.close = true;
    } catch (...) {
      try {
        Json fields = Json::object();
        fields["path"] = text::to_utf8(text::to_u32(request.path));
        fields["method"] = request.method;
        diagnostics::error("request_failed", std::current_exception(), fields);
      } catch (...) {
      }
      response.headers.clear();
      mark(response);
      std::string message = SOMETHING_WENT_WRONG;
      try {
        message = failure_message(std::current_exception(), engine::env().data);
      } catch (...) {
      }
      reply_error(response, 500, message);
    }
  });

  server_.set_logger([](const httplib::Request&, const httplib::Response&) { current = RequestState{}; });

  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response, nullptr);
  });
  auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) { dispatch(request, response, &reader); };
  server_.Post(".*", with_body);
  server_.Put(".*", with_body);
  server_.Patch(".*", with_body);
  server_.Delete(".*", with_body);
}

Service::~Service() {
  stop();
  close_listeners(listeners_);
}

void Service::dispatch(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader* reader) {
  if (!current.match) throw std::logic_error("request dispatched without a route");
  RouteMatch match = std::move(*current.match);
  current.match.reset();
  Call call(*this, request, response, std::move(match.params), reader);
  // A body the route left unread is read and dropped when it is small,
  // else the connection closes after the reply.
  auto settle = [&] {
    if (call.body_state_ == Call::BodyState::stopped) {
      current.close = true;
    } else if (call.body_state_ == Call::BodyState::unread && body_pending(request)) {
      auto declared = content_length(request);
      if (reader && declared && *declared <= DRAIN_LIMIT) {
        if (!call.stream_body([](const char*, size_t) { return true; })) current.close = true;
      } else {
        current.close = true;
      }
    }
  };
  try {
    routes_[match.index].handler(call);
  } catch (...) {
    settle();
    throw;
  }
  settle();
  if (current.close && response.status < 400) close_after(response);
}

bool Service::bind() {
  if (addresses_.port < 0 || addresses_.port > 65535) return false;
  auto bound = bind_loopback(addresses_.port);
  if (!bound) return false;
  adopt(std::move(*bound));
  return true;
}

void Service::adopt(Listeners listeners) {
  close_listeners(listeners_);
  listeners_ = std::move(listeners);
  if (listeners_.port != addresses_.port) addresses_ = addresses_for(listeners_.port);
}

bool Service::listen() {
  std::vector<int> fds = std::move(listeners_.fds);
  listeners_.fds.clear();
  // Another user's connection is closed before a byte of it is read, and
  // gets no thread. The kernel's socket diagnostics tell the owner at a
  // constant cost; only where they cannot be asked are the machine's socket
  // tables read, off the accepting thread and once for all the connections
  // waiting then.
  using Admission = HttpServer::Admission;
  auto refuse = [this](const char* refusal) {
    refusals_.refused(refusal);
    return Admission::refuse;
  };
  auto admit = [&](int sock) {
    auto ends = connection_ends(sock);
    if (!ends) return refuse(CANNOT_TELL);
    auto peer = peer_by_diagnostics(ends->first, ends->second);
    if (!peer) return Admission::later;
    const char* refusal = owner_refusal(*peer);
    return refusal ? refuse(refusal) : Admission::serve;
  };
  auto settle = [this](const std::vector<int>& socks) {
    std::vector<std::pair<Endpoint, Endpoint>> ends;
    for (int sock : socks) ends.push_back(connection_ends(sock).value_or(std::pair<Endpoint, Endpoint>{}));
    std::vector<PeerSocket> peers = peers_in_tables(read_socket_tables(), ends);
    std::vector<bool> serve;
    for (const PeerSocket& peer : peers) {
      const char* refusal = owner_refusal(peer);
      if (refusal) refusals_.refused(refusal);
      serve.push_back(refusal == nullptr);
    }
    return serve;
  };
  bool ok = server_.serve(std::move(fds), admit, settle, [this] { refusals_.flush_due(); }, std::chrono::seconds(1));
  refusals_.flush_all();
  return ok;
}

std::string Service::issue_ticket() const { return tickets_.issue(static_cast<long long>(epoch_seconds())); }

void Service::flush_refusals() noexcept { refusals_.flush_all(); }

void Service::stop() { server_.stop(); }

}  // namespace velatone::app
