/*
 * Ties each HTTP method and path pattern to the handler that answers it, and names the places to
 * look for the sample recording. The process entry passes the table to the Service constructor,
 * before any address is bound or adopted.
 */
#include "app/routes.h"

#include "engine/store/environment.h"

namespace velatone::app {

// Built anew on each call from the environment's root; neither path is checked for existence here.
std::vector<fs::path> SAMPLE_AUDIO() {
  const fs::path& root = engine::env().root;
  return {root / "sample" / "sample.m4a", root / "macapp" / "sample" / "sample.m4a"};
}

// The using-directive makes the handlers visible as if declared in velatone::app, so bare names
// such as system and index find them before the C library's global functions. A path may recur
// with another method: "/api/sessions/<sid>" has GET, PUT and DELETE rows.
std::vector<Route> route_table() {
  using namespace routes;
  // Registration order is the order of this list.
  return {
      {"POST", "/api/diag/event", diag_event},
      {"POST", "/api/support/report", support_report},
      {"GET", "/", index},
      {"POST", "/api/ticket", page_ticket},
      {"GET", "/api/sessions", sessions},
      {"GET", "/api/sessions/<sid>", get_session},
      {"GET", "/api/sessions/<sid>/progress", session_progress},
      {"PUT", "/api/sessions/<sid>", put_session},
      {"DELETE", "/api/sessions/<sid>", delete_session},
      {"POST", "/api/sessions/<sid>/retranscribe", retranscribe},
      {"GET", "/api/version", version},
      {"GET", "/api/system", system},
      {"GET", "/api/settings", get_settings},
      {"GET", "/legal/<name>", legal_doc},
      {"GET", "/api/terms", terms},
      {"POST", "/api/terms/accept", terms_accept},
      {"POST", "/api/terms/hide-reminder", terms_hide_reminder},
      {"PUT", "/api/settings", put_settings},
      {"POST", "/api/upload-recording", upload_recording},
      {"GET", "/api/sessions/<sid>/audio", audio},
      {"GET", "/api/sessions/<sid>/export/<fmt>", export_session},
      {"GET", "/api/record", record_status},
      {"POST", "/api/record/start", record_start},
      {"POST", "/api/record/stop", record_stop},
      {"POST", "/api/import", import_file},
      {"GET", "/api/sample", sample_info},
      {"POST", "/api/sample", sample_import},
  };
}

}  // namespace velatone::app
