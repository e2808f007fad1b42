/*
 * Decides when the backend can be used by tying an answer on the port to our own child process.
 * wait_for_backend() looks up the listener's owner, probes, and looks again, all through the
 * callbacks in ReadinessWait. port_owner() collects the inodes of the sockets listening on the
 * port, then searches the child's open descriptors for one of them. http_get() makes one plain
 * request per call.
 */
#include "core/readiness.h"

#include <curl/curl.h>
#include <dirent.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "common/files.h"
#include "common/json.h"
#include "common/peer_owner.h"

namespace velatone::host {

namespace fs = std::filesystem;

// {"recording": false, "seconds": 0} passes, while a numeric "recording" or text that does not
// parse gives false.
bool is_recording_state(const std::string& body) {
  try {
    Json j = parse_json(body);
    if (!j.is_object()) return false;
    auto rec = j.find("recording");
    auto sec = j.find("seconds");
    return rec != j.end() && rec->is_boolean() && sec != j.end() && sec->is_number();
  } catch (...) {
    return false;
  }
}

namespace {

// Socket inodes listening on the port at the loopback or wildcard address.
void listeners(const fs::path& table, bool v6, int port, std::set<std::string>& inodes) {
  InputFile in(table);
  std::string line;
  std::getline(in, line);  // header
  char port_hex[8];
  // The table writes ports as four upper-case hex digits: 5173 becomes "1435".
  snprintf(port_hex, sizeof port_hex, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    size_t colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
    std::string addr = local.substr(0, colon);
    bool takes_loopback =
        v6 ? addr == "00000000000000000000000000000000" || addr == "0000000000000000FFFF00000100007F"
           : addr == "0100007F" || addr == "00000000";
    if (takes_loopback) inodes.insert(inode);
  }
}

// A descriptor folder that cannot be opened counts as holding nothing, which port_owner() reports
// as another owner.
bool holds_any(const fs::path& fd_folder, const std::set<std::string>& inodes) {
  DIR* dir = opendir(fd_folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char target[256];
    fs::path link = fd_folder / e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, n);
    // Cuts the number out of the link text: "socket:[4711]" has 13 characters, so 4 are taken from
    // position 8.
    if (t.rfind("socket:[", 0) == 0 && t.back() == ']' && inodes.count(t.substr(8, t.size() - 9))) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

PortOwner port_owner(int pid, int port, const fs::path& proc_root) {
  std::set<std::string> inodes;
  std::optional<std::vector<unsigned long>> asked;
  if (proc_root == "/proc") asked = loopback_listeners(port);
  // An empty list is an answer too and means no listener; the tables are read only when there is
  // no list at all.
  if (asked) {
    for (unsigned long inode : *asked) inodes.insert(std::to_string(inode));
  } else {
    listeners(proc_root / "net" / "tcp", false, port, inodes);
    listeners(proc_root / "net" / "tcp6", true, port, inodes);
  }
  if (inodes.empty()) return PortOwner::none;
  if (pid > 0 && holds_any(proc_root / std::to_string(pid) / "fd", inodes)) return PortOwner::child;
  return PortOwner::other;
}

Readiness wait_for_backend(const ReadinessWait& wait) {
  for (int i = 0; i < wait.tries && wait.child_running(); ++i) {
    PortOwner owner = wait.owner();
    if (owner == PortOwner::other) return Readiness::foreign;
    if (owner == PortOwner::child) {
      std::optional<std::string> body = wait.probe();
      // The answer counts only when our running child still holds the port.
      if (body && !body->empty() && is_recording_state(*body)) {
        PortOwner after = wait.owner();
        if (after == PortOwner::other) return Readiness::foreign;
        if (after == PortOwner::child && wait.child_running()) return Readiness::ready;
      }
    }
    // With the defaults, 120 tries of 0.25 seconds sleep for 30 seconds in total, plus the time
    // the probes take.
    wait.sleep(wait.interval);
  }
  switch (wait.owner()) {
    case PortOwner::other: return Readiness::foreign;
    // A port still held under the child's pid does not count once the child has stopped running.
    case PortOwner::child: return wait.child_running() ? Readiness::no_answer : Readiness::not_started;
    case PortOwner::none: break;
  }
  return Readiness::not_started;
}

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning any other number would make libcurl abort the transfer.
  return size * count;
}

}  // namespace

std::optional<std::string> http_get(const std::string& url, long timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy set in the environment, so the request goes straight to the host in the
  // URL.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  if (timeout > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // An HTTP error status such as 404 is still CURLE_OK here, so its body is returned.
  if (rc != CURLE_OK) return std::nullopt;
  return body;
}

}  // namespace velatone::host
