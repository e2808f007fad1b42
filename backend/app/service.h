// The loopback web service: its addresses, the route table it dispatches
// from, the request guard, the error replies and the reply shapes. Routes
// are plain functions over a Call; the HTTP server is cpp-httplib.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine_proof.h"
#include "app/http_server.h"
#include "app/listeners.h"
#include "app/refusal_log.h"
#include "common/json.h"

namespace velatone::app {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_PORT = 5173;

// Body caps: JSON bodies of the settings, terms and session routes, the
// diagnostics event and the support request.
inline constexpr size_t JSON_BODY_CAP = 64u << 20;
inline constexpr size_t DIAG_BODY_CAP = 64u << 10;
inline constexpr size_t SUPPORT_BODY_CAP = 1u << 20;

inline constexpr const char* SOMETHING_WENT_WRONG =
    "Something went wrong. Help → Get help can create a report for support.";

// What a request that failed with `failure` tells the user: "There is not
// enough free space in ", the data folder `data` and a full stop when the
// disk (or the user's quota) is full, the error nested in `failure`
// included; else SOMETHING_WENT_WRONG.
std::string failure_message(std::exception_ptr failure, const fs::path& data);

// Whether `failure`, or an error nested in it, says the disk (or the user's
// quota) is full.
bool disk_full(std::exception_ptr failure);

// TALLOWMERE_PORT as a whole number (surrounding blanks and a sign allowed),
// DEFAULT_PORT when it is not set. Throws std::invalid_argument otherwise.
int port_from_environment();

// What the service accepts and opens for one port.
struct Addresses {
  int port = DEFAULT_PORT;
  std::string url;                  // "http://127.0.0.1:" + port
  std::vector<std::string> hosts;   // "127.0.0.1:" + port, "localhost:" + port
  std::vector<std::string> origins; // "http://" + each host
};
Addresses addresses_for(int port);

// Ends a request with the standard error page for `status` (not JSON, not
// logged). `headers` are added to the reply (Allow, Content-Range).
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, httplib::Headers headers = {});
  int status() const { return status_; }
  const httplib::Headers& headers() const { return headers_; }

 private:
  int status_;
  httplib::Headers headers_;
};

class Service;

// One request as a route sees it.
class Call {
 public:
  Call(const Service& service, const httplib::Request& request, httplib::Response& response,
       std::vector<std::string> params, const httplib::ContentReader* reader);

  const Service& service;
  const httplib::Request& request;
  httplib::Response& response;

  // The path parameters in pattern order.
  const std::string& param(size_t i) const { return params_.at(i); }

  // True when the request declares a body: a Content-Length or a chunked
  // transfer coding. A request that declares none has an empty body and is
  // never waited on.
  bool declares_body() const;
  // True when the Content-Type names JSON ("application/json" or
  // "application/…+json").
  bool declares_json() const;

  // The whole body, at most `cap` bytes: HttpError 413 beyond (the
  // connection then closes, nothing more is read). Throws HttpError 400
  // when the body cannot be read (the client went away).
  std::string read_body(size_t cap);

  // The body as JSON, strictly: HttpError 415 when it is not declared as
  // JSON, 400 when it is missing or not valid JSON.
  Json json_strict(size_t cap = JSON_BODY_CAP);
  // The body as JSON, leniently: a missing, undeclared or invalid body and an
  // empty JSON value (null, false, 0, "", [], {}) all read as {}.
  Json json_lenient(size_t cap = JSON_BODY_CAP);

  // Passes the body to `sink` piece by piece as it arrives; `sink` returns
  // false to stop reading. Returns false when reading stopped early (the
  // sink refused or the client went away). A body can be read once.
  bool stream_body(const std::function<bool(const char*, size_t)>& sink);
  // The same for a multipart form: `part` is called at each part's start.
  bool stream_multipart(const httplib::MultipartContentHeader& part,
                        const std::function<bool(const char*, size_t)>& sink);

  // Whether this reply to a request for the page's address may hold the
  // page's secrets: the request comes from the user's own programs, or is a
  // navigation the user made, or one that brought a ticket (Standing).
  bool trusted() const;

  // Whether the body was read to its end.
  bool body_done() const { return body_state_ == BodyState::done; }
  // Closes the connection after this reply (an unread body stays behind).
  void close_after_reply();

 private:
  friend class Service;
  enum class BodyState { unread, done, stopped };
  std::vector<std::string> params_;
  const httplib::ContentReader* reader_;
  BodyState body_state_ = BodyState::unread;
};

// True for the empty JSON values: null, false, 0, "", [] and {}.
bool empty_json(const Json& value);

using Handler = std::function<void(Call&)>;

// One row of the route table. `pattern` segments in angle brackets match
// one whole path segment (never empty, never holding "/").
struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
};

// A route matched to a path: its index in the table and the parameters.
struct RouteMatch {
  size_t index = 0;
  std::vector<std::string> params;
};

// The table's answer for a method and path: a match, or the status 404
// (no route has the path) or 405 (with the methods the path allows).
struct Lookup {
  std::optional<RouteMatch> match;
  int status = 0;
  std::vector<std::string> allow;
};
Lookup lookup(const std::vector<Route>& routes, const std::string& method, const std::string& path);

// Refusal status of the guard for these headers (0 when the request may go
// on): 403 unless the request has one Host header and it is exactly one of
// `hosts`, at most one Origin and that empty or exactly one of `origins`,
// and no Sec-Fetch-Site "cross-site". Values are compared whole, NUL bytes
// included.
int guard(const Addresses& addresses, const httplib::Request& request);

// Who a request that passed the guard comes from, as far as a browser lets
// it be told. A browser marks its requests with Sec-Fetch-* headers, and a
// service worker of any program or a page of the same address could send
// them: only the page's token (PAGE_TOKEN_HEADER, or the PAGE_TOKEN_PARAM
// query parameter where the page cannot set a header) makes a browser's
// request the page's. Of the browser's navigations to a document, only one
// the user made (typed, a bookmark, a program's open: Sec-Fetch-Site none)
// stands on its own; one another page started (same-origin) needs a ticket.
// A navigation preload or a worker's fetch is no navigation. Requests
// without the marks come from the user's own programs (the window,
// command-line clients).
enum class Standing {
  program,          // no browser marks
  page,             // the page's token
  user_navigation,  // a navigation to a document that the user made
  navigation,       // a navigation to a document that another page started
  stranger,         // any other browser request
};
Standing standing(const httplib::Request& request, const std::string& page_token);

// Reply shapes.
void reply_json(httplib::Response& response, const Json& value, int status = 200);
void reply_ok(httplib::Response& response);
void reply_id(httplib::Response& response, const std::string& sid);
void reply_error(httplib::Response& response, int status, const std::string& message);

// The standard error page of a status: a small HTML document.
std::string error_page(int status);
// The reason phrase of a status.
const char* reason(int status);

// Sets the allocator up to keep the memory that a request frees for the
// next request: every connection has a thread of its own, and with the
// allocator's adaptive defaults a request's large blocks would be mapped
// afresh (and fault their pages in again) until some larger request had
// raised its thresholds. Call once at start, before other threads run.
void keep_freed_memory();

// The web service: the route table on one HTTP server that listens on the
// loopback addresses (sockets handed to it, or 127.0.0.1 and [::1] bound
// itself). It answers the user who runs it alone: a connection whose other
// end is not an open socket of that user (peer_by_diagnostics, or the
// socket tables where the kernel's diagnostics cannot be asked) is closed
// as soon as it is decided on, before a byte of it is read and without a
// thread of its own, and the refusal is counted in the log (RefusalLog) as
// another user's wherever the kernel tells whose it was. The listen queue
// is the system's longest, and accepted connections are close-on-exec.
class Service {
 public:
  // Registers the guard, the error replies and the routes in table order.
  // Reads or makes the engine's secret (engine_proof) in the data folder,
  // and starts anew (new_start).
  Service(Addresses addresses, std::vector<Route> routes);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Addresses& addresses() const { return addresses_; }
  const std::vector<Route>& routes() const { return routes_; }
  // The engine's secret (engine_proof), which never leaves the engine.
  const std::string& proof() const { return proof_; }
  // The page's key (page_key) and the engine's public key, which a page
  // the user opened gets (Call::trusted). Every reply past the guard to a
  // request with a challenge (CHALLENGE_HEADER) carries its signature
  // (PROOF_HEADER), never a refusal.
  const std::string& page_key() const { return page_key_; }
  const std::string& public_key() const { return signer_.public_key(); }
  // This start's mark and page token (new_start).
  const std::string& start() const { return start_.start; }
  const std::string& page_token() const { return start_.page_token; }
  // A ticket for one of the page's own navigations (PageTickets).
  std::string issue_ticket() const;

  // Binds 127.0.0.1:port and [::1]:port (bind_loopback: SO_REUSEADDR only,
  // so a port in use fails) with a listen queue of SOMAXCONN. Port 0 picks a
  // free port, which addresses() then reports. Returns false when an address
  // cannot be bound.
  bool bind();
  // Serves on listening sockets made elsewhere (handed_listeners) instead;
  // addresses() then follow their port.
  void adopt(Listeners listeners);
  // Serves until stop(); one thread per connection. Returns false when the
  // server failed, true when it was stopped.
  bool listen();
  void stop();
  // Writes the refusal counts kept back (at the process's end). Any thread.
  void flush_refusals() noexcept;

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader);

  Addresses addresses_;
  std::vector<Route> routes_;
  std::string proof_;
  std::string page_key_;
  EngineSigner signer_;
  StartSecrets start_;
  PageTickets tickets_;
  RefusalLog refusals_;
  Listeners listeners_;
  HttpServer server_;
};

}  // namespace velatone::app
