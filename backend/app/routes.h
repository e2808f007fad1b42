// The service's routes: the table in registration order and the handlers,
// grouped by what they serve.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/service.h"

namespace velatone::app {

// Every route, in the order they are registered.
std::vector<Route> route_table();

// The only names GET "/legal/<name>" serves.
const std::vector<std::string>& LEGAL_DOCS();
// Where the sample recording may lie, in the order they are tried.
std::vector<fs::path> SAMPLE_AUDIO();

namespace routes {

// Settings, terms, legal documents, version and system check.
void version(Call& call);
void system(Call& call);
void get_settings(Call& call);
void legal_doc(Call& call);
void terms(Call& call);
void terms_accept(Call& call);
void terms_hide_reminder(Call& call);
void put_settings(Call& call);

// The editor page.
void index(Call& call);

// The backend recorder.
void record_status(Call& call);
void record_start(Call& call);
void record_stop(Call& call);

}  // namespace routes

// Sends a small file whole with `type`; HttpError 404 when it is missing.
void reply_file(Call& call, const fs::path& file, const std::string& type);

}  // namespace velatone::app
