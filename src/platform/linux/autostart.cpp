/*
 * Starts a program at login by keeping one desktop entry file for it. The file's presence is the
 * whole state: enabling writes it, disabling deletes it and the query looks for it, all through
 * the same computed path. If the user's data root cannot be found, each of the three returns that
 * error.
 */
#include "platform/autostart.h"

#include <fstream>
#include <system_error>

#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

// An XDG autostart entry: $XDG_CONFIG_HOME/autostart/<name>.desktop.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string name, std::filesystem::path executable)
      : name_(std::move(name)), executable_(std::move(executable)) {}

  Result<void> enable() override {
    auto path = entry_path();
    if (!path) return path.error();
    std::error_code error;
    // A folder that already exists is no error, so enabling again just rewrites the entry with the
    // current path.
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return Error{"creating " + path->parent_path().string() + ": " + error.message()};
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + name_ +
                        "\nExec=" + quoted_exec(executable_.string()) +
                        "\nX-GNOME-Autostart-enabled=true\n";
    return write_file_durably(*path, entry);
  }

  Result<void> disable() override {
    auto path = entry_path();
    if (!path) return path.error();
    std::error_code error;
    // Removing a missing file sets no error, so disabling twice succeeds.
    std::filesystem::remove(*path, error);
    if (error) return Error{"removing " + path->string() + ": " + error.message()};
    return {};
  }

  Result<bool> is_enabled() override {
    auto path = entry_path();
    if (!path) return path.error();
    std::error_code error;
    // The contents are not read, and a failed look counts as not enabled.
    return std::filesystem::is_regular_file(*path, error);
  }

 private:
  Result<std::filesystem::path> entry_path() const {
    auto root = user_data_root();
    if (!root) return root.error();
    return *root / "autostart" / (name_ + ".desktop");
  }

  // The Exec key's quoting: the whole path in double quotes, with ", `, $ and
  // \ escaped by a backslash.
  static std::string quoted_exec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
      // For example, /opt/a$b/app becomes "/opt/a\$b/app"; spaces need no escape inside the
      // quotes.
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::string name_;
  std::filesystem::path executable_;
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(std::string name, std::filesystem::path executable) {
  return std::make_unique<XdgAutostart>(std::move(name), std::move(executable));
}

}  // namespace platform
