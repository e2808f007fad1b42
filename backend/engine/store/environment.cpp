/*
 * Works out the folders, model paths and version the engine runs with, keeps the installed result
 * behind a mutex, and measures the machine for the system check. form_environment only builds a
 * value; install_environment publishes it, and env() throws until that has happened. The model
 * cache is resolved at set-up, but checked and made private by usable_model_cache at each use.
 * Memory, disk and processor figures come through a replaceable probe, so system_check can also
 * run on figures that a test supplies.
 */
#include "engine/store/environment.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/download.h"
#include "common/files.h"
#include "common/folders.h"
#include "common/rounding.h"
#include "common/text.h"

namespace velatone::engine {

// Follows the kernel's link to the running program, so the result does not depend on the folder it
// was started from. Only when the link cannot be read does the current folder stand in.
fs::path executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path default_models_folder(const fs::path& root) {
  // Installed, the program lies in R/backend and the models in R/models,
  // where the window tells its own backend to look.
  std::error_code ec;
  const fs::path installed = root.parent_path() / "models";
  // Both conditions must hold: a root of /opt/v/backend gives /opt/v/models only if that folder
  // exists, otherwise /opt/v/backend/models. An error while looking counts as not there.
  if (root.filename() == "backend" && fs::is_directory(installed, ec)) return installed;
  return root / "models";
}

std::string program_version() {
  const fs::path version = executable_folder() / "VERSION";
  return fs::exists(version) ? text::strip(read_file(version)) : "dev";
}

Environment form_environment() {
  Environment e;
  e.root = executable_folder();
  const char* data = std::getenv("TALLOWMERE_DATA");
  e.data = checked_folder(data ? fs::path(data) : e.root / "data");
  // The cache is only resolved here: it is checked when a model is looked
  // up in it or fetched into it (usable_model_cache), so that an unsafe
  // cache stops no start and no job whose models are in the model folder.
  try {
    e.model_cache = model_cache_dir();
    // Assigned in two steps so that a failed resolve leaves the unresolved path in place. An empty
    // path would later be reported as a missing HOME instead of the real reason.
    e.model_cache = resolve_folder(e.model_cache);
  } catch (const DownloadError&) {
    // No home folder: nothing is fetched.
  } catch (const std::system_error&) {
    // Checked, and refused with the reason, when it is used.
  }
  const char* models = std::getenv("TALLOWMERE_MODELS");
  e.models = models ? fs::path(models) : default_models_folder(e.root);
  fs::path local = e.models / "whisper-large-v3-turbo";
  // Decided once, here: a model folder added later is not seen until an environment is formed
  // again.
  e.whisper_repo = fs::exists(local) ? local.string() : WHISPER_PUBLIC_ID;
  e.seg_model = e.models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx";
  e.emb_model = e.models / "nemo_en_titanet_small.onnx";
  e.version = program_version();
  return e;
}

namespace {
// Guards current_env and the list of retired environments.
std::mutex env_mutex;
std::shared_ptr<const Environment> current_env;
}  // namespace

// The reference is used after the lock is released, which holds only because install_environment
// never frees an earlier environment.
const Environment& env() {
  std::lock_guard lock(env_mutex);
  if (!current_env) throw std::logic_error("the engine is not set up");
  return *current_env;
}

void install_environment(Environment e) {
  std::lock_guard lock(env_mutex);
  // Earlier environments stay alive: callers may hold references to them.
  static std::vector<std::shared_ptr<const Environment>> retired;
  if (current_env) retired.push_back(current_env);
  current_env = std::make_shared<const Environment>(std::move(e));
}

fs::path usable_model_cache() {
  const fs::path cache = env().model_cache;
  if (cache.empty()) throw std::runtime_error("no cache folder: HOME is not set");
  // The check comes first, so a refused folder is neither created nor has its permissions changed.
  const fs::path folder = checked_folder(cache);
  make_private_folder(folder);
  return folder;
}

std::string unusable_cache_message(const UnsafeFolder& e) {
  std::string out = "The model cache \"" + e.folder().string() + "\" cannot be used: " + e.what() + ". ";
  // The command names e.at() and not the cache itself, since the folder at fault can be one above
  // it.
  if (e.open_to_others())
    return out + "Remove their write access (chmod go-w \"" + e.at().string() + "\") and try again.";
  return out + "Set XDG_CACHE_HOME to a folder of your own and try again.";
}

// Takes its own share of the environment under the lock and looks at the disk without it. Before
// set-up it returns an empty list, where env() would throw.
std::vector<ModelPlace> model_places(const std::string& name) {
  std::vector<ModelPlace> places;
  std::shared_ptr<const Environment> e;
  {
    std::lock_guard lock(env_mutex);
    e = current_env;
  }
  if (!e) return places;
  try {
    // Resolved again at each call, because links may have changed since set-up. An empty problem
    // text means the folder may be used.
    if (!e->model_cache.empty() && folder_problem(resolve_folder(e->model_cache)).empty())
      places.push_back({e->model_cache / name, false});
  } catch (const std::system_error&) {
  }
  // This also fails when the model folder does not exist, so a missing folder is not offered.
  if (access(e->models.c_str(), W_OK) == 0) places.push_back({e->models / name, true});
  return places;
}

const Json& SENSITIVITY() {
  static const Json value = Json::parse(R"({"fewer": 0.9, "balanced": 0.8, "more": 0.6})");
  return value;
}

const Json& LANGUAGES() {
  static const Json value = Json::array({"en", "es"});
  return value;
}

const Json& DEFAULT_SETTINGS() {
  static const Json value = [] {
    Json d = Json::object();
    d["language"] = "en";
    d["sensitivity"] = "balanced";
    d["num_speakers"] = "";
    d["vocabulary"] = "";
    d["next_glossary"] = "";
    d["next_attendees"] = "";
    d["system_audio"] = true;
    d["split_minutes"] = 60;
    d["auto_stop_minutes"] = 15;
    d["accepted_terms_version"] = "";
    d["accepted_at"] = "";
    d["consent_reminder_hidden_for"] = "";
    d["setup_done"] = false;
    return d;
  }();
  return value;
}

namespace {

constexpr double GIB = 1073741824.0;

struct RealProbe : MachineProbe {
  double ram_gb() override {
    double pages = static_cast<double>(sysconf(_SC_PHYS_PAGES));
    double size = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Multiplied as doubles, so the byte count cannot overflow an integer type.
    return pages * size / GIB;
  }
  double free_gb(const fs::path& folder) override {
    struct statvfs st {};
    if (statvfs(folder.c_str(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot read free space of " + folder.string());
    // f_bavail leaves out the blocks reserved for root, and it is counted in units of f_frsize,
    // not f_bsize.
    return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / GIB;
  }
  std::string chip() override {
    // The processor's brand name as the kernel reports it.
    std::string info = read_file("/proc/cpuinfo");
    size_t pos = 0;
    while (pos < info.size()) {
      size_t eol = info.find('\n', pos);
      if (eol == std::string::npos) eol = info.size();
      std::string line = info.substr(pos, eol - pos);
      if (line.rfind("model name", 0) == 0) {
        size_t colon = line.find(':');
        // The first processor's line is enough. The blank after the colon stays in the result;
        // system_check_for strips it.
        if (colon != std::string::npos) return line.substr(colon + 1);
      }
      pos = eol + 1;
    }
    return "";
  }
};

RealProbe real_probe;
// The pointer does not own its probe: one that is set must live until it is replaced and no caller
// still uses it.
std::atomic<MachineProbe*> active_probe{&real_probe};

}  // namespace

MachineProbe& machine_probe() { return *active_probe.load(); }
void set_machine_probe(MachineProbe* probe) { active_probe.store(probe ? probe : &real_probe); }

double ram_gb() { return machine_probe().ram_gb(); }

Json system_check_for(double ram, double free, const std::string& chip) {
  // Disk comes before memory, so a machine short of both reports the disk. The 0.5 allows for
  // memory that the system keeps from the count: 15.6 still passes for 16, while 15.4 gives
  // "low_memory".
  std::string level = free < DISK_BLOCK_GB                ? "no_disk"
                      : free < DISK_WARN_GB               ? "low_disk"
                      : ram < RAM_RECOMMENDED_GB - 0.5    ? "low_memory"
                                                          : "ok";
  // Recording hours count only the space above the blocking limit: 10 free leaves 9.5, and 9.5 *
  // 1024 / 115 is about 84.6 hours before rounding. Below the limit the result is 0, not negative.
  double spare = std::max(free - DISK_BLOCK_GB, 0.0);
  Json r = Json::object();
  r["chip"] = text::strip(chip);
  r["ram_gb"] = static_cast<int64_t>(round_whole(ram));
  r["free_gb"] = round_to(free, 1);
  r["record_hours_free"] = static_cast<int64_t>(round_whole(spare * 1024 / RECORDING_MB_PER_HOUR));
  r["ram_min_gb"] = RAM_MIN_GB;
  r["ram_recommended_gb"] = RAM_RECOMMENDED_GB;
  r["level"] = level;
  return r;
}

Json system_check() {
  MachineProbe& probe = machine_probe();
  double ram = probe.ram_gb();
  // The folder must exist before its free space is read, as statvfs fails on a missing path.
  create_folder(env().data);
  double free = probe.free_gb(env().data);
  return system_check_for(ram, free, probe.chip());
}

}  // namespace velatone::engine
