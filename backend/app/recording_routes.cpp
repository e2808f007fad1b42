// The editor page and the backend recorder.
#include <cmath>

#include "app/routes.h"
#include "common/clock.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/store/recorder.h"

namespace velatone::app::routes {

void index(Call& call) {
  reply_file(call, engine::env().root / "static" / "index.html", "text/html; charset=utf-8");
  // A page the user opened learns the engine's public key, with which it
  // checks that a reply comes from its engine, the page key, with which it
  // makes the token of every start, this start's token, a ticket for its
  // next load, and the key that seals what it keeps in the browser's
  // storage. None may stay in a cache that a worker or another page
  // could read.
  std::string& page = call.response.body;
  const size_t head = page.find("<head>");
  if (head != std::string::npos && call.trusted())
    page.insert(head + 6, "\n<meta name=\"velatone-engine\" content=\"" + call.service.public_key() + "\">" +
                              "\n<meta name=\"velatone-key\" content=\"" + call.service.page_key() + "\">" +
                              "\n<meta name=\"velatone-page\" content=\"" + call.service.page_token() + "\">" +
                              "\n<meta name=\"velatone-ticket\" content=\"" + call.service.issue_ticket() + "\">" +
                              "\n<meta name=\"velatone-seal\" content=\"" + seal_key(call.service.proof()) + "\">");
  call.response.set_header("Cache-Control", "no-store");
  // No page of another origin may frame the editor and lay its own buttons
  // over it. Headers, since a meta tag cannot set frame-ancestors.
  call.response.set_header("Content-Security-Policy", "frame-ancestors 'self'");
  call.response.set_header("X-Frame-Options", "SAMEORIGIN");
  // The editor is opened in a group of windows of its own: a page that
  // opened it (or that it was opened beside) holds no window of it.
  call.response.set_header("Cross-Origin-Opener-Policy", "noopener-allow-popups");
  // A page another program left in the browser's cache at this address
  // goes once the engine answers a navigation; the storage, which holds
  // the page's kept edits, stays.
  if (call.request.get_header_value("Sec-Fetch-Mode") == "navigate")
    call.response.set_header("Clear-Site-Data", "\"cache\"");
}

void page_ticket(Call& call) { reply_json(call.response, Json{{"ticket", call.service.issue_ticket()}}); }

void record_status(Call& call) {
  engine::Recorder& recorder = engine::recorder();
  bool active = recorder.active();
  long long seconds = 0;
  if (active) {
    if (auto started = recorder.started()) seconds = static_cast<long long>(std::trunc(epoch_seconds() - *started));
  }
  Json reply = Json::object();
  reply["recording"] = active;
  reply["seconds"] = seconds;
  reply_json(call.response, reply);
}

void record_start(Call& call) {
  Json settings = engine::get_settings();
  auto accepted = settings.find("accepted_terms_version");
  if (accepted == settings.end() || !accepted->is_string() ||
      accepted->get_ref<const std::string&>() != engine::TERMS_VERSION) {
    reply_error(call.response, 403, "Please accept the terms first.");
    return;
  }
  engine::recorder().start();
  reply_ok(call.response);
}

void record_stop(Call& call) { reply_id(call.response, engine::finish_recording()); }

}  // namespace velatone::app::routes
