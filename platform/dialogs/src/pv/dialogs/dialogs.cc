/*
 * Answers file and folder requests without a user, either from prepared lines of text or by
 * cancelling with a warning on stderr, and chooses which kind of dialogs the program gets. Each
 * scripted request passes through next(), which records it and uses up one line under a single
 * mutex; the calling method then turns the remaining text into paths. Nothing here awaits, so each
 * coroutine runs straight through to its co_return.
 */
#include "pv/dialogs/dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pv::dialogs {

// A script that cannot be opened gives no lines, so each dialog then answers as cancelled instead
// of failing here.
std::shared_ptr<ScriptedDialogs> ScriptedDialogs::from_file(const std::filesystem::path& script) {
  std::vector<std::string> lines;
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    // Scripts with CRLF line ends must not leave a '\r' at the end of a path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are dropped, so they do not use up a dialog's answer.
    if (!line.empty()) lines.push_back(line);
  }
  return std::make_shared<ScriptedDialogs>(std::move(lines));
}

std::optional<std::string> ScriptedDialogs::next(const Request& r, const char* kind) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is looked up, so requests past the end of the script also show in
  // requests().
  requests_.push_back(r);
  if (next_ >= answers_.size()) return std::nullopt;
  // The line is used up even when its kind does not match; the next dialog gets the following
  // line.
  const std::string& a = answers_[next_++];
  std::string k(kind);
  // The space test keeps kinds with a common prefix apart: for kind "file", the line "files /a"
  // has 's' at index 4 and is refused, while "file /a" yields "/a" from index 5.
  if (a.size() > k.size() && a.compare(0, k.size(), k) == 0 && a[k.size()] == ' ') return a.substr(k.size() + 1);
  return std::nullopt;  // "cancel", or an answer of another kind
}

// Returns a copy made under the lock, so the caller can read it while further dialogs are being
// answered.
std::vector<Request> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

boost::asio::awaitable<std::vector<std::filesystem::path>> ScriptedDialogs::open_files(std::vector<Filter> filters) {
  std::vector<std::filesystem::path> out;
  if (auto words = next({"open_files", std::move(filters), ""}, "files")) {
    size_t pos = 0;
    // For "/a\t/b" the first pass finds the tab at 2, takes "/a" and moves to 3; the second finds
    // no tab, takes "/b" and stops. Empty pieces between tabs are skipped.
    while (pos <= words->size()) {
      size_t tab = words->find('\t', pos);
      std::string p = words->substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
      if (!p.empty()) out.emplace_back(p);
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
  }
  co_return out;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> ScriptedDialogs::open_file(std::vector<Filter> filters) {
  auto words = next({"open_file", std::move(filters), ""}, "file");
  co_return words ? std::optional<std::filesystem::path>(*words) : std::nullopt;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> ScriptedDialogs::save_file(std::vector<Filter> filters,
                                                                                        std::string proposed) {
  // The proposed name is only recorded; the path comes from the script alone.
  auto words = next({"save_file", std::move(filters), std::move(proposed)}, "save");
  co_return words ? std::optional<std::filesystem::path>(*words) : std::nullopt;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> ScriptedDialogs::pick_folder() {
  auto words = next({"folder", {}, ""}, "folder");
  co_return words ? std::optional<std::filesystem::path>(*words) : std::nullopt;
}

namespace {
void warn_headless() {
  std::fputs("⚠️  Aucune fenêtre disponible pour afficher la boîte de dialogue : choix annulé\n", stderr);
}
}  // namespace

boost::asio::awaitable<std::vector<std::filesystem::path>> HeadlessDialogs::open_files(std::vector<Filter>) {
  warn_headless();
  co_return std::vector<std::filesystem::path>{};
}
boost::asio::awaitable<std::optional<std::filesystem::path>> HeadlessDialogs::open_file(std::vector<Filter>) {
  warn_headless();
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::filesystem::path>> HeadlessDialogs::save_file(std::vector<Filter>,
                                                                                        std::string) {
  warn_headless();
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::filesystem::path>> HeadlessDialogs::pick_folder() {
  warn_headless();
  co_return std::nullopt;
}

std::shared_ptr<Dialogs> default_dialogs(bool display_available) {
  // A variable that is set but empty counts as unset. The script is looked at first, so it wins
  // even when a display is available.
  if (const char* script = std::getenv("PARLEVOX_TEST_DIALOG_SCRIPT"); script && *script)
    return ScriptedDialogs::from_file(script);
  if (display_available) return gtk_dialogs();
  return std::make_shared<HeadlessDialogs>();
}

}  // namespace pv::dialogs
