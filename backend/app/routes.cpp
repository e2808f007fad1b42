#include "app/routes.h"

#include "engine/store/environment.h"

namespace velatone::app {

std::vector<fs::path> SAMPLE_AUDIO() {
  const fs::path& root = engine::env().root;
  return {root / "sample" / "sample.m4a", root / "macapp" / "sample" / "sample.m4a"};
}

std::vector<Route> route_table() {
  using namespace routes;
  // Registration order is the order of this list.
  return {
      {"GET", "/", index},
      {"GET", "/api/version", version},
      {"GET", "/api/system", system},
      {"GET", "/api/settings", get_settings},
      {"GET", "/legal/<name>", legal_doc},
      {"GET", "/api/terms", terms},
      {"POST", "/api/terms/accept", terms_accept},
      {"POST", "/api/terms/hide-reminder", terms_hide_reminder},
      {"PUT", "/api/settings", put_settings},
      {"GET", "/api/record", record_status},
      {"POST", "/api/record/start", record_start},
      {"POST", "/api/record/stop", record_stop},
  };
}

}  // namespace velatone::app
