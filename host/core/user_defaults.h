// The host's user defaults: a GLib key file in the user's config folder
// ($XDG_CONFIG_HOME/Velatone/defaults.ini). Any thread may read and write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velatone::host {

// The file's name in the config folder.
inline constexpr const char* kDefaultsFile = "defaults.ini";

struct WindowFrame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowFrame&) const = default;
};

// Whether a saved frame may be restored on monitors with these areas: its
// top band (where the window is taken to move it) lies on one of them, at
// least 100 × 50 pixels of it (all of it when the frame is smaller). A frame
// off every monitor would open a window nobody can see.
bool frame_on_monitors(const WindowFrame& frame, const std::vector<WindowFrame>& monitors);

class UserDefaults {
 public:
  // `file` "" keeps nothing: every read finds nothing saved and every write
  // is dropped (the config folder was refused).
  explicit UserDefaults(std::filesystem::path file);

  // $XDG_CONFIG_HOME (absolute) else $HOME/.config, + "Velatone/defaults.ini".
  static std::filesystem::path default_file();

  std::optional<bool> get_bool(const std::string& key) const;
  void set_bool(const std::string& key, bool value);

  // The frame saved under `name`; none when nothing valid is saved.
  std::optional<WindowFrame> frame(const std::string& name) const;
  void set_frame(const std::string& name, const WindowFrame& frame);

 private:
  std::optional<std::string> get(const std::string& group, const std::string& key) const;
  void set(const std::string& group, const std::string& key, const std::string& value);
  std::filesystem::path file_;
};

}  // namespace velatone::host
