/*
 * Posts one body over plain HTTP and gathers the outcome in an HttpReply. libcurl hands the
 * response to two callbacks while the transfer runs: one appends to the body, the other picks out
 * the report id. Failures are returned as text in the reply, not thrown.
 */
#include "core/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include "common/own_server.h"

namespace velatone::host {

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning any other count would make libcurl abort the transfer.
  return size * count;
}

size_t header_line(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  const std::string name = "x-report-id:";
  // Header names ignore case: "X-Report-Id: 42" yields "42", and a blank value yields an empty
  // string, not none.
  if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    std::string value = line.substr(name.size());
    size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t\r\n");
    *static_cast<std::optional<std::string>*>(user) = a == std::string::npos ? "" : value.substr(a, b - a + 1);
  }
  return size * count;
}

}  // namespace

HttpReply http_post(const std::string& url, const std::string& body, const std::string& content_type,
                    long timeout) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = "curl could not start";
    return reply;
  }
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  // An empty "Expect:" stops libcurl from sending that header and waiting for a go-ahead before
  // larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `body` must outlive the transfer; the explicit
  // size lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.report_id);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The "*" bypasses every proxy, including those set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
  ServerCheck check;
  only_own_server(curl, check);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    // Any HTTP answer counts as sent, even a 500; callers must look at `status` too.
    reply.sent = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = check.refused ? "not sent: " + check.reason : std::string("curl: ") + curl_easy_strerror(rc);
    reply.body.clear();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace velatone::host
