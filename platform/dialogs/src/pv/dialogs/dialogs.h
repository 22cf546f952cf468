// File and folder dialogs. The desktop shell shows GTK dialogs; without a
// display a dialog answers as cancelled; tests use a scripted implementation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pv::dialogs {

struct Filter {
  std::string name;                     // for example "Fichiers texte"
  std::vector<std::string> extensions;  // without the dot, for example {"txt"}
};

// What a dialog was asked to show (recorded by the scripted implementation).
struct Request {
  std::string kind;  // "open_files", "open_file", "save_file", "folder"
  std::vector<Filter> filters;
  std::string proposed_name;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Several files; an empty list when cancelled.
  virtual boost::asio::awaitable<std::vector<std::filesystem::path>> open_files(std::vector<Filter> filters) = 0;
  // One file; nothing when cancelled.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> open_file(std::vector<Filter> filters) = 0;
  // A path to save to, with a proposed file name; nothing when cancelled.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> save_file(std::vector<Filter> filters,
                                                                                 std::string proposed_name) = 0;
  // A folder; nothing when cancelled.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() = 0;
};

// Answers from a script, one line per dialog, in order:
//   "files <path>\t<path>…", "file <path>", "save <path>", "folder <path>", "cancel".
// A dialog asked after the script ran out answers as cancelled.
class ScriptedDialogs final : public Dialogs {
 public:
  explicit ScriptedDialogs(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  static std::shared_ptr<ScriptedDialogs> from_file(const std::filesystem::path& script);

  boost::asio::awaitable<std::vector<std::filesystem::path>> open_files(std::vector<Filter> filters) override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> open_file(std::vector<Filter> filters) override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> save_file(std::vector<Filter> filters,
                                                                         std::string proposed_name) override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() override;

  std::vector<Request> requests() const;

 private:
  // The next answer's words after `kind`, or nothing for a cancel.
  std::optional<std::string> next(const Request& r, const char* kind);
  mutable std::mutex mutex_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
  std::vector<Request> requests_;
};

// A dialog with nowhere to show: answers as cancelled after a warning line.
class HeadlessDialogs final : public Dialogs {
 public:
  boost::asio::awaitable<std::vector<std::filesystem::path>> open_files(std::vector<Filter> filters) override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> open_file(std::vector<Filter> filters) override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> save_file(std::vector<Filter> filters,
                                                                         std::string proposed_name) override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() override;
};

// GTK 3 dialogs; must be used from the GTK main thread (the UI thread of the
// desktop shell). The awaiting task suspends while the dialog is open.
std::shared_ptr<Dialogs> gtk_dialogs();

// The scripted dialogs when PARLEVOX_TEST_DIALOG_SCRIPT names a script, else
// GTK dialogs when a display is available, else the headless ones.
std::shared_ptr<Dialogs> default_dialogs(bool display_available);

}  // namespace pv::dialogs
