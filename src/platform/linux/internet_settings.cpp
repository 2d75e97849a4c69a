/*
 * Keeps named, typed settings values in one text file. The store holds only the file's path:
 * opening it loads the file once as a check, then hands out a key for either reading or writing. A
 * key caches nothing, so each call that passes its checks loads and parses the file again, and a
 * change is made on the loaded list, which is then written back whole. Parsing and serialising
 * must stay each other's inverse, or a rewrite would alter values it was not asked to touch.
 */
#include "platform/internet_settings.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "base/hex.h"
#include "platform/file.h"
#include "platform/linux/whole_file.h"
#include "platform/os_error.h"
#include "platform/paths.h"

// The stand-in keeps one value a line: the type number, the bytes in
// hexadecimal ("-" for none) and the name, separated by single spaces; the name
// runs to the end of the line. Lines starting with '#' are comments.

namespace platform {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::pair<std::string, SettingValue>>;

constexpr std::string_view HEADER =
    "# Tessal: stand-in for HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
    "Internet Settings (type, bytes, name)\n";

Error fail(int code) { return Error{error_text(code)}; }

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// An empty vector ("-") is a value without bytes, while nullopt means malformed text. "ab" gives
// 10 * 16 + 11 = 171; an odd digit count or a non-hex character fails the whole field.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  if (text == "-") return std::vector<std::uint8_t>();
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = base::hex_value(text[i]);
    const int low = base::hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// Only the first two spaces separate fields, so "1 ab0c Proxy Server" gives type 1, bytes AB 0C
// and the name "Proxy Server".
std::optional<std::pair<std::string, SettingValue>> parse_line(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view type_text = line.substr(0, first);
  std::uint32_t type = 0;
  const auto [end, status] =
      std::from_chars(type_text.data(), type_text.data() + type_text.size(), type);
  // Both tests are needed: from_chars reports 4294967296 as out of range, but it reads "4x" as 4
  // and merely stops before the x.
  if (status != std::errc() || end != type_text.data() + type_text.size()) return std::nullopt;
  auto data = parse_hex(line.substr(first + 1, second - first - 1));
  if (!data) return std::nullopt;
  // The number is not checked against the known types, so an unfamiliar one such as 99 survives a
  // load and a save.
  return std::pair{std::string(line.substr(second + 1)),
                   SettingValue{static_cast<SettingType>(type), std::move(*data)}};
}

Result<Values> load(const fs::path& path) {
  auto bytes = whole_file::read(path);
  if (!bytes) return bytes.error();
  Values values;
  // No content at all is an empty list and not an error, so a first write can start without a
  // file.
  if (!bytes->has_value()) return values;
  std::string_view rest = **bytes;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline must end the loop here: npos + 1 wraps to 0, which would take
    // the same text again for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto entry = parse_line(line);
    if (!entry) {
      return Error{path_text(path) + ": line " + std::to_string(number) + " is not a value"};
    }
    // A name given twice keeps its later value, as a rewrite would leave it.
    std::erase_if(values, [&](const auto& existing) { return existing.first == entry->first; });
    values.push_back(std::move(*entry));
  }
  return values;
}

// Lines the loader skipped are not in `values`, so a rewrite drops a file's own comments and blank
// lines and puts HEADER on top.
std::string serialise(const Values& values) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(HEADER);
  for (const auto& [name, value] : values) {
    text += std::to_string(static_cast<std::uint32_t>(value.type));
    text += ' ';
    // Without the dash two spaces would meet, and parse_hex refuses the empty field between them.
    if (value.data.empty()) text += '-';
    for (std::uint8_t byte : value.data) {
      text += DIGITS[byte >> 4];
      text += DIGITS[byte & 0x0F];
    }
    text += ' ';
    text += name;
    text += '\n';
  }
  return text;
}

// Writes the whole file anew: a temporary file beside it, flushed, then renamed
// over it, so a reader meets either the old values or the new ones.
Result<void> save(const fs::path& path, const Values& values) {
  // The temporary file stays in the target's folder because a rename cannot cross file systems,
  // and the process id keeps two processes off the same name: settings.txt in process 42 goes
  // through .settings.txt.tmp.42.
  fs::path temporary = path;
  std::string name = ".";
  name.append(path.filename().string()).append(".tmp.").append(std::to_string(process_id()));
  temporary.replace_filename(name);
  if (auto written = write_file_durably(temporary, serialise(values)); !written) {
    // A failed clean-up is dropped so that the caller gets the error of the write itself.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return written;
  }
  if (auto renamed = replace_file(temporary, path); !renamed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return renamed;
  }
  return {};
}

class FileKey final : public InternetSettingsKey {
 public:
  FileKey(fs::path path, KeyAccess access) : path_(std::move(path)), access_(access) {}

  // A name that is not there is a success holding nullopt; an error means a key opened for writing
  // or a file that would not load.
  Result<std::optional<SettingValue>> read(std::string_view name) override {
    if (access_ != KeyAccess::Read) return fail(EACCES);
    auto values = load(path_);
    if (!values) return values.error();
    for (auto& [existing, value] : *values) {
      if (existing == name) return std::optional<SettingValue>(std::move(value));
    }
    return std::optional<SettingValue>();
  }

  Result<void> write(std::string_view name, const SettingValue& value) override {
    if (access_ != KeyAccess::Write) return fail(EACCES);
    // A line break would end the value's line early, and the rest of the name would be parsed as a
    // line of its own on the next load.
    if (name.find_first_of("\r\n") != std::string_view::npos) return fail(EINVAL);
    auto values = load(path_);
    if (!values) return values.error();
    bool replaced = false;
    for (auto& [existing, stored] : *values) {
      if (existing == name) {
        // Replaced in place, so the value keeps its position in the file; load leaves at most one
        // entry for a name.
        stored = value;
        replaced = true;
      }
    }
    if (!replaced) values->emplace_back(std::string(name), value);
    return save(path_, *values);
  }

  Result<void> remove(std::string_view name) override {
    if (access_ != KeyAccess::Write) return fail(EACCES);
    auto values = load(path_);
    if (!values) return values.error();
    // Removing an absent name succeeds and leaves the file unwritten.
    if (std::erase_if(*values, [&](const auto& entry) { return entry.first == name; }) == 0) {
      return {};
    }
    return save(path_, *values);
  }

 private:
  fs::path path_;
  KeyAccess access_;
};

class FileStore final : public InternetSettingsStore {
 public:
  explicit FileStore(fs::path path) : path_(std::move(path)) {}

  Result<std::unique_ptr<InternetSettingsKey>> open(KeyAccess access) override {
    // Opening checks what the first read or write would meet: a file that can
    // be read and parsed, and for writing a folder to write into.
    auto values = load(path_);
    if (!values) return values.error();
    if (access == KeyAccess::Write) {
      std::error_code error;
      // A bare file name has an empty parent path, which has to be checked as the current folder.
      const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
      const auto status = fs::status(folder, error);
      if (status.type() == fs::file_type::not_found) return fail(ENOENT);
      if (!fs::is_directory(status)) return fail(ENOTDIR);
    }
    // The key gets its own copy of the path, so it does not depend on the store's lifetime.
    return std::unique_ptr<InternetSettingsKey>(std::make_unique<FileKey>(path_, access));
  }

  // Keys load the file on each call, so there is no cached state to refresh.
  void notify_changed() override {}

 private:
  fs::path path_;
};

}  // namespace

std::unique_ptr<InternetSettingsStore> make_internet_settings_store(
    InternetSettingsLocation location) {
  return std::make_unique<FileStore>(std::move(location.file));
}

// The result is null here, so a caller has to test it before use.
std::shared_ptr<InternetSettingsStore> make_system_proxy_settings_store() { return nullptr; }

}  // namespace platform
