// Session folders and their records: DATA/<id>/"session.json" beside the
// session's "audio.wav". Every record write goes through save().
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "engine/store/environment.h"

namespace velatone::engine {

// No such session, or an id that is not one plain folder name.
class SessionNotFound : public std::runtime_error {
 public:
  explicit SessionNotFound(const std::string& sid);
};

// A record file that exists but holds no usable record: text that is not
// valid UTF-8, not valid JSON, or JSON that is not an object.
class SessionUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// new_session() drew an id whose folder already exists.
class SessionExists : public std::runtime_error {
 public:
  explicit SessionExists(const std::string& sid);
};

// True for an id that is one plain folder name: not "", "." or "..", and
// without "/", "\" or NUL.
bool valid_session_id(const std::string& sid);

// DATA/sid; the folder is neither tested nor created. Throws SessionNotFound
// for an invalid id.
fs::path session_dir(const std::string& sid);

// The parsed "session.json", always an object. Throws SessionNotFound when
// the id is invalid or the folder or file is missing, std::system_error when
// it cannot be read, and SessionUnreadable when it holds no record.
Json load(const std::string& sid);

// Writes the whole record atomically under the session-write lock. Throws
// SessionNotFound for an invalid id and std::system_error when the folder is
// gone or the write fails; no folder is re-created.
void save(const std::string& sid, const Json& record);

// Removes the temporaries of the session's record that a write cut off in
// another process (a job process that ended in the middle of a save) left in
// its folder. Holds the session-write lock meanwhile, so that no write in
// progress loses its own. Failures are ignored.
void remove_record_temporaries(const std::string& sid) noexcept;

// Changes a record in one step under the session-write lock: loads it, lets
// `change` edit it in memory and saves it when `change` returns true (false
// leaves the file untouched). Returns the record as `change` left it. Throws
// what load() and save() throw, and what `change` throws (nothing is then
// written). `change` must not call save() or update().
Json update(const std::string& sid, const std::function<bool(Json&)>& change);

// The revision of a record file's bytes, as a quoted HTTP entity tag: every
// save that changes the record changes it, whoever saves; equal bytes give
// equal revisions. Nothing is stored for it.
std::string revision_of(std::string_view text);

// A record with the revision of the file it was read from (or written as).
struct RevisedRecord {
  Json record;
  std::string revision;
};

// The record's revision as revision_of() gives it for the file's bytes now.
// The file is read only when it is not the one last read (by device, inode,
// size, modification and change time) or was written too shortly before
// that read for a later change to show in those figures. Throws
// SessionNotFound when the record is missing, std::system_error when it
// cannot be looked at or read.
std::string revision(const std::string& sid);

// load() with the revision of the bytes it parsed; throws what load() throws.
RevisedRecord load_revised(const std::string& sid);

// update() whose `change` also sees the revision of the record as it is on
// disk now, so it can refuse (throw) when it is not the one the caller read.
// Returns the record and its revision as they are on disk afterwards.
RevisedRecord update_revised(const std::string& sid,
                             const std::function<bool(Json&, const std::string& revision)>& change);

// The summaries (id, title, created, duration, status, group, part, offset;
// null where a record lacks one) of every readable record, newest `created`
// first, records of equal `created` in folder-listing order. An unreadable
// record is left out and logged as "session_unreadable" at every call.
// Each call sees every change made to a record file since the last one.
Json list_sessions();

// What tells whether list_sessions() changed, from the figures of the record
// files (and the content of those written too shortly before for a change to
// show in them), without making the list: a revision (not quoted) that every
// change of a listed record or of the set of records changes, and the ids of
// the sessions listed as "processing".
struct ListFigures {
  std::string revision;
  std::vector<std::string> processing;
};
ListFigures list_figures();

// One look at the records for both: their figures, then the list itself
// (as list_sessions() gives it) only when `wanted`, called with the figures
// under the listing's lock, returns true. An unreadable record is logged
// once. `wanted` must not list sessions itself.
std::optional<Json> list_sessions_when(const std::function<bool(const ListFigures&)>& wanted);

// Creates a session folder and its record in status "processing" and returns
// the record as saved. `title` empty or absent: the default title of the
// creation time; `created` absent: now. The glossary and attendees come from
// the settings unless `extra` (an object) gives them; other members of
// `extra` follow them, and a member naming one of the first eight keys
// replaces that value in place. Throws SessionExists when the new id's folder
// exists; a failure after the folder is made removes the folder again.
Json new_session(const std::optional<std::string>& title = std::nullopt,
                 const std::optional<LocalTime>& created = std::nullopt, const Json& extra = Json::object());

// For the backend's start, before it serves: removes the session folders
// (named like the ids new_session() gives) that hold no "session.json", left
// by a creation or a deletion that was cut off. Each is logged as
// "session_leftover_removed".
void remove_leftover_folders();

// For the backend's start, before it serves: removes the temporaries that
// writes cut off by an earlier end left in the data folder, in the session
// folders and in the model cache (remove_temporaries), and the job-start
// marks that earlier versions kept in session folders.
void remove_leftover_temporaries();

// Removes what a model fetch cut off in a job process leaves in the model
// cache: the temporaries of the files it fetches, the speaker segmentation
// model's archive and the folder it is unpacked in. For the backend's start
// and the end of every job process (no fetch runs then). Failures, and a
// cache others can change, are left alone.
void remove_download_leftovers() noexcept;

// "Recording Mar 05, 02:07 PM" for a local time: English month abbreviation,
// two-digit day, 12-hour clock, AM or PM.
std::string default_title(const LocalTime& t);

}  // namespace velatone::engine
