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
  // The page learns the proof its engine gives on every reply to it, so
  // that it takes nothing from another program that answers on the port,
  // the token its requests carry, and the key that seals what it keeps in
  // the browser's storage. None may stay in a cache that a worker could read.
  std::string& page = call.response.body;
  const size_t head = page.find("<head>");
  if (head != std::string::npos && call.trusted())
    page.insert(head + 6, "\n<meta name=\"velatone-engine\" content=\"" + call.service.proof() + "\">" +
                              "\n<meta name=\"velatone-page\" content=\"" + call.service.page_token() + "\">" +
                              "\n<meta name=\"velatone-seal\" content=\"" + seal_key(call.service.proof()) + "\">");
  call.response.set_header("Cache-Control", "no-store");
  // No page of another origin may frame the editor and lay its own buttons
  // over it. Headers, since a meta tag cannot set frame-ancestors.
  call.response.set_header("Content-Security-Policy", "frame-ancestors 'self'");
  call.response.set_header("X-Frame-Options", "SAMEORIGIN");
}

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
