// The session list, one session's record, edits, deletion, re-transcription,
// its audio and its exports.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include "accuracy/terms.h"
#include "app/request_values.h"
#include "app/routes.h"
#include "common/files.h"
#include "common/text.h"
#include "diagnostics/activity_log.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/speakers/parts.h"
#include "exporters/formats.h"

namespace velatone::app {

namespace {

constexpr double MAX_SPEAKERS = 1000;
constexpr size_t MAX_DOWNLOAD_NAME = 255;  // bytes

// The record of an existing session and its revision; HttpError 404 for an
// id that names none (checked before any other disk access).
void check_exists(const std::string& sid) {
  if (!engine::valid_session_id(sid)) throw HttpError(404);
  std::error_code ec;
  if (!fs::is_regular_file(engine::session_dir(sid) / "session.json", ec)) throw HttpError(404);
}

engine::RevisedRecord existing_revised(const std::string& sid) {
  check_exists(sid);
  try {
    return engine::load_revised(sid);
  } catch (const engine::SessionNotFound&) {
    throw HttpError(404);  // removed meanwhile
  }
}

Json existing_session(const std::string& sid) { return existing_revised(sid).record; }

// A reply that names `revision`: 304 with no body when the request's
// If-None-Match already holds it.
bool unchanged_since(Call& call, const std::string& revision) {
  // Named again once the record was read: the later revision replaces the first.
  call.response.headers.erase("ETag");
  call.response.headers.erase("Cache-Control");
  call.response.set_header("ETag", revision);
  call.response.set_header("Cache-Control", "no-cache");
  if (!call.request.has_header("If-None-Match") ||
      !etag_matches(call.request.get_header_value("If-None-Match"), revision))
    return false;
  call.response.status = 304;
  return true;
}

// What the session list shows of a job's progress record: whether there is
// one, its stage, its whole per cent, its place in the queue, the minutes
// left as the page rounds them ("less than a minute", "about N min"), and a
// failure or hold with its tries. Its running time, exact figures and log lines change on
// a clock of their own and are read from the progress route.
std::string shown_progress(const Json& p) {
  if (!p.is_object()) return "null";
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = p.find(key);
    if (it == p.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  Json shown = Json::array();
  for (const char* key : {"stage", "queued_ahead", "error", "held", "tries"}) shown.push_back(p.value(key, Json()));
  const auto pct = number("pct");
  shown.push_back(pct ? Json(std::floor(*pct + 0.5)) : Json());
  const auto eta = number("eta");
  shown.push_back(!eta || !(*eta > 0) ? Json() : *eta < 60 ? Json(0.0) : Json(std::floor(*eta / 60 + 0.5)));
  return shown.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What a session's job writes when it ends: an edit of these while the
// session is being transcribed would be replaced by the job's result.
constexpr const char* JOB_RESULT_KEYS[] = {"speakers", "segments"};
const char* const BEING_TRANSCRIBED = "The session is being transcribed; your change was not saved";
const char* const WAITING_FOR_SPACE =
    "The session's transcript is waiting for free space to be saved; your change was not saved";

// An edit refused with a message for the user; nothing was saved.
struct EditRefused {
  int status;
  const char* message;
};

bool names(const Json& body, const char* key) { return body.contains(key); }

// A re-transcription's speaker count: none for an empty value, else a whole
// number (a number cut toward zero; a text of decimal digits). Throws
// std::invalid_argument for anything else or beyond MAX_SPEAKERS.
Json speaker_count(const Json& value) {
  if (empty_json(value)) return nullptr;
  double v;
  if (value.is_boolean()) {
    v = 1;
  } else if (value.is_number()) {
    v = std::trunc(value.get<double>());
  } else if (value.is_string()) {
    auto whole = parse_whole(value.get_ref<const std::string&>());
    if (!whole) throw std::invalid_argument("num_speakers is not a whole number");
    v = static_cast<double>(*whole);
  } else {
    throw std::invalid_argument("num_speakers is not a number");
  }
  if (!(std::fabs(v) <= MAX_SPEAKERS)) throw std::invalid_argument("num_speakers is out of range");
  return static_cast<long long>(v);
}

// The title part of an export's download name: letters, numbers, blanks,
// "-" and "_" of the title kept, anything else "_", blanks at both ends
// removed; "transcript" when nothing is left.
std::string download_stem(const Json& record) {
  auto title = record.find("title");
  if (title == record.end() || !title->is_string()) throw std::invalid_argument("the session has no title text");
  std::u32string kept;
  for (char32_t c : text::to_u32(title->get_ref<const std::string&>()))
    kept += (text::is_alnum(c) || c == U' ' || c == U'-' || c == U'_') ? c : U'_';
  size_t a = kept.find_first_not_of(U' ');
  std::string name = a == std::u32string::npos ? "" : text::to_utf8(kept.substr(a, kept.find_last_not_of(U' ') - a + 1));
  return name.empty() ? "transcript" : name;
}

// `stem` cut at a character boundary to `room` bytes, blanks left at the
// cut removed; `fallback` when nothing is left.
std::string fit(const std::string& stem, size_t room, const char* fallback) {
  std::string out = text::cut_to_bytes(stem, room);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? fallback : out;
}

// NFKD: "é" gives "e" and a combining mark, "½" gives "1⁄2".
std::string compatibility_decomposed(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return s;
  icu::UnicodeString out = nfkd->normalize(icu::UnicodeString::fromUTF8(s), status);
  if (U_FAILURE(status)) return s;
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace

std::string content_disposition(const std::string& stem, const std::string& extension, const std::string& tail) {
  // A file system holds names of up to MAX_DOWNLOAD_NAME bytes.
  const size_t fixed = tail.size() + 1 + extension.size();
  const size_t room = MAX_DOWNLOAD_NAME > fixed ? MAX_DOWNLOAD_NAME - fixed : 0;
  const std::string kept = fit(stem, room, "transcript");
  std::string ascii;
  for (char32_t c : text::to_u32(compatibility_decomposed(kept)))
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ascii += static_cast<char>(c);
  ascii = ascii.find_first_not_of(' ') == std::string::npos ? "transcript" : ascii.substr(0, room);
  std::string value = "attachment; filename=\"" + ascii + tail + "." + extension + "\"";
  if (ascii != kept) value += "; filename*=UTF-8''" + text::percent_encode(kept + tail + "." + extension);
  return value;
}

namespace routes {

// The list with a revision made from its records' figures and what it
// shows of its jobs' progress as a weak ETag (replies under one revision
// differ only in the jobs' running time and log): a request that names it
// in If-None-Match gets 304 and no body, without the list being made. The
// revision and the list come from one look at the records, and the
// progress is taken before the list's own, so a list changed meanwhile is
// never named by a newer revision.
void sessions(Call& call) {
  std::optional<Json> listed = engine::list_sessions_when([&](const engine::ListFigures& figures) {
    std::string progress;
    for (const std::string& sid : figures.processing) progress += shown_progress(engine::get_progress(sid));
    return !unchanged_since(call, "W/" + engine::revision_of(figures.revision + progress));
  });
  if (!listed) return;
  Json& list = *listed;
  for (Json& item : list) {
    auto status = item.find("status");
    if (status != item.end() && status->is_string() && status->get_ref<const std::string&>() == "processing")
      item["progress"] = engine::get_progress(item["id"].get<std::string>());
  }
  call.response.status = 200;
  call.response.set_content(list.dump(), "application/json");
}

// The record with its revision as the ETag; a request that names that
// revision in If-None-Match gets 304 and no body, and the record is read
// only when its file changed since the engine last read it.
void get_session(Call& call) {
  const std::string& sid = call.param(0);
  check_exists(sid);
  if (call.request.has_header("If-None-Match")) {
    std::string revision;
    try {
      revision = engine::revision(sid);
    } catch (const engine::SessionNotFound&) {
      throw HttpError(404);
    }
    if (unchanged_since(call, revision)) return;
  }
  engine::RevisedRecord r = existing_revised(sid);
  unchanged_since(call, r.revision);  // read meanwhile: changed after all
  reply_json(call.response, r.record);
}

void session_progress(Call& call) {
  const std::string& sid = call.param(0);
  reply_json(call.response, engine::valid_session_id(sid) ? engine::get_progress(sid) : Json());
}

void put_session(Call& call) {
  const std::string& sid = call.param(0);
  existing_session(sid);
  Json body = call.json_strict();
  if (!body.is_object()) throw std::invalid_argument("the session edit is not a JSON object");
  check_session_edit(body);
  Json changes = Json::object();
  for (const char* key : {"title", "speakers", "segments", "professional", "summary"})
    if (names(body, key)) changes[key] = body[key];
  for (const char* key : {"glossary", "attendees"})
    if (names(body, key)) changes[key] = accuracy::parse_terms(body[key]);
  // With If-Match the edit is saved only onto the revision it was made on.
  const bool conditional = call.request.has_header("If-Match");
  const std::string if_match = call.request.get_header_value("If-Match");
  if (conditional && !if_match_well_formed(if_match)) {
    reply_error(call.response, 400, "The edit names no revision it was made on; it was not saved.");
    return;
  }
  const bool replaced_by_job =
      std::any_of(std::begin(JOB_RESULT_KEYS), std::end(JOB_RESULT_KEYS), [&](const char* k) { return names(body, k); });
  engine::RevisedRecord saved;
  try {
    // Only the keys the edit names change, in one step, so a job's result
    // saved meanwhile is kept. While the session is being transcribed (from
    // its queuing until the job saves its result, under the same lock) an
    // edit of what the result replaces is refused rather than lost.
    saved = engine::update_revised(sid, [&](Json& r, const std::string& revision) {
      if (replaced_by_job && r.value("status", Json()) == "processing")
        throw EditRefused{409, engine::held_for_space(sid) ? WAITING_FOR_SPACE : BEING_TRANSCRIBED};
      if (conditional && !if_match_holds(if_match, revision)) throw HttpError(412, {{"ETag", revision}});
      for (auto it = changes.begin(); it != changes.end(); ++it) r[it.key()] = it.value();
      return true;
    });
  } catch (const engine::SessionNotFound&) {
    throw HttpError(404);
  } catch (const EditRefused& refused) {
    reply_error(call.response, refused.status, refused.message);
    return;
  }
  const Json& record = saved.record;
  call.response.set_header("ETag", saved.revision);
  // Names given here go to the same speakers in the recording's other parts.
  if (names(body, "speakers")) {
    auto group = record.find("group");
    if (group != record.end() && !empty_json(*group)) engine::share_names(sid);
  }
  reply_ok(call.response);
}

void delete_session(Call& call) {
  const std::string& sid = call.param(0);
  existing_session(sid);
  diagnostics::log("session_deleted", Json{{"sid", sid}});
  // The job may touch its mark inside meanwhile.
  remove_tree(engine::session_dir(sid));
  reply_ok(call.response);
}

void retranscribe(Call& call) {
  const std::string& sid = call.param(0);
  existing_session(sid);
  Json body = call.json_lenient();
  if (!body.is_object()) throw std::invalid_argument("the re-transcription body is not a JSON object");
  if (names(body, "vocabulary") && !empty_json(body["vocabulary"]) &&
      (!names(body, "glossary") || empty_json(body["glossary"])))
    body["glossary"] = body["vocabulary"];
  Json changes = Json::object();
  changes["status"] = "processing";
  changes["error"] = nullptr;
  for (const char* key : {"glossary", "attendees"})
    if (names(body, key)) changes[key] = accuracy::parse_terms(body[key]);
  // Converted before anything is saved: a bad count leaves the session as it was.
  Json options = Json::object();
  options["num_speakers"] = names(body, "num_speakers") ? speaker_count(body["num_speakers"]) : Json();
  options["sensitivity"] = names(body, "sensitivity") ? body["sensitivity"] : Json();
  // A transcript that waits for free space is saved as it is: refused, as
  // an edit of a session being transcribed is, with the reason it waits.
  if (const auto held = engine::held_for_space(sid)) {
    reply_error(call.response, 409, *held);
    return;
  }
  try {
    engine::update(sid, [&](Json& r) {
      for (auto it = changes.begin(); it != changes.end(); ++it) r[it.key()] = it.value();
      return true;
    });
  } catch (const engine::SessionNotFound&) {
    throw HttpError(404);
  }
  diagnostics::log("retranscribe", Json{{"sid", sid}});
  engine::process_async(sid, options);
  reply_ok(call.response);
}

void audio(Call& call) {
  const std::string& sid = call.param(0);
  existing_session(sid);
  const fs::path file = engine::session_dir(sid) / "audio.wav";
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);  // the recording itself, never a link
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  if (fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat " + file.string());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char etag_buf[64];
  std::snprintf(etag_buf, sizeof etag_buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(size));
  const std::string etag = etag_buf;
  const int64_t mtime = st.st_mtim.tv_sec;

  httplib::Response& res = call.response;
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", http_date(mtime));
  res.set_header("Cache-Control", "no-cache");

  // Validators: If-None-Match decides when present, else If-Modified-Since.
  const httplib::Request& req = call.request;
  bool unchanged = false;
  if (req.has_header("If-None-Match")) {
    unchanged = etag_matches(req.get_header_value("If-None-Match"), etag);
  } else if (req.has_header("If-Modified-Since")) {
    auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
    unchanged = since && mtime <= *since;
  }
  if (unchanged) {
    res.status = 304;
    return;
  }

  RangeAnswer answer;
  if (req.has_header("Range")) {
    bool range_applies = true;
    if (req.has_header("If-Range")) {
      std::string if_range = req.get_header_value("If-Range");
      auto date = parse_http_date(if_range);
      range_applies = date ? *date == mtime : if_range == etag;
    }
    if (range_applies) answer = answer_range(req.get_header_value("Range"), size);
  }
  if (answer.kind == RangeAnswer::unsatisfiable) {
    throw HttpError(416, {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}});
  }
  uint64_t first = 0, length = size;
  if (answer.kind == RangeAnswer::partial) {
    first = answer.range.first;
    length = answer.range.last - answer.range.first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(answer.range.first) + "-" +
                                        std::to_string(answer.range.last) + "/" + std::to_string(size));
  } else {
    res.status = 200;
  }
  if (length == 0) {
    res.set_content("", "audio/wav");
    return;
  }
  // Streamed from disk; a failure ends the reply, never the process.
  res.set_content_provider(static_cast<size_t>(length), "audio/wav",
                           [shared_fd, first](size_t offset, size_t want, httplib::DataSink& sink) {
                             try {
                               char buf[1 << 16];
                               size_t n = std::min(want, sizeof buf);
                               ssize_t got = ::pread(*shared_fd, buf, n, static_cast<off_t>(first + offset));
                               if (got <= 0) return false;
                               return sink.write(buf, static_cast<size_t>(got));
                             } catch (...) {
                               return false;
                             }
                           });
}

void export_session(Call& call) {
  const std::string& sid = call.param(0);
  const std::string& fmt = call.param(1);
  Json record = existing_session(sid);
  const exporters::Format* format = exporters::find_format(fmt);
  if (!format) throw HttpError(404);
  diagnostics::log("export", Json{{"sid", sid}, {"fmt", fmt}});
  const std::string stem = download_stem(record);
  const std::string tail = fmt == "professional" ? " - professional transcript" : "";
  std::string bytes = format->exporter(record);
  std::string type(format->mime);
  if (type == "text/plain") type = "text/plain; charset=utf-8";
  call.response.status = 200;
  call.response.set_header("Content-Disposition", content_disposition(stem, std::string(exporters::extension(fmt)), tail));
  call.response.set_content(std::move(bytes), type);
}

}  // namespace routes
}  // namespace velatone::app
