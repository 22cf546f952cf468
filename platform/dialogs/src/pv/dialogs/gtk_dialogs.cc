/*
 * Shows the platform's file chooser through GTK and hands the chosen paths to the coroutine that
 * asked for them. Each dialog method calls run_chooser, which builds a chooser, ties the
 * coroutine's completion handler to the "response" signal and returns to the main loop.
 * on_response later collects the paths, frees what belongs to that dialog and calls the handler.
 * The single-path methods then take the first entry, an empty list meaning cancelled.
 */
#include <gtk/gtk.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/dialogs/dialogs.h"

namespace pv::dialogs {
namespace {

// Carries the completion through GTK's untyped data pointer. run_chooser allocates it and
// on_response deletes it, so it lives for exactly one response.
struct Pending {
  std::function<void(std::vector<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::vector<std::filesystem::path> paths;
  // Any response other than accept leaves the list empty, which the callers read as a cancel.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      // GTK hands over both the strings and the list: each name is freed once the path has copied
      // it, the list nodes after the loop.
      g_free(it->data);
    }
    g_slist_free(files);
  }
  // The completion is moved out and called last because it may resume the coroutine, which can
  // open another dialog; by then this one's data and reference are already released.
  auto done = std::move(pending->done);
  delete pending;
  g_object_unref(dialog);
  done(std::move(paths));
}

// Shows a native file chooser and resumes the awaiting task from its response
// signal; the GTK main loop keeps running meanwhile.
boost::asio::awaitable<std::vector<std::filesystem::path>> run_chooser(GtkFileChooserAction action, bool multiple,
                                                                       const std::vector<Filter>& filters,
                                                                       const std::string& proposed) {
  // The completion signature carries no error, so co_await yields just the list of paths. The
  // initiation keeps its own copies of the filters and the name.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::vector<std::filesystem::path>)>(
      [action, multiple, filters, proposed](auto handler) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            nullptr, nullptr, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Enregistrer" : "_Ouvrir", "_Annuler");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          if (!proposed.empty()) gtk_file_chooser_set_current_name(chooser, proposed.c_str());
        }
        for (const auto& f : filters) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.name.c_str());
          for (const auto& ext : f.extensions) {
            std::string pattern = "*." + ext;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            std::string upper;
            // Each extension gets a second pattern in capitals, so "txt" adds "*.txt" and "*.TXT".
            // The ASCII conversion does not depend on the locale.
            for (char c : ext) upper.push_back(static_cast<char>(g_ascii_toupper(c)));
            std::string upper_pattern = "*." + upper;
            gtk_file_filter_add_pattern(filter, upper_pattern.c_str());
          }
          // The chooser takes ownership of the filter, so it is not released here.
          gtk_file_chooser_add_filter(chooser, filter);
        }
        // std::function needs a copyable callable, but the coroutine's handler can only be moved;
        // the shared pointer makes the wrapper copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto* pending =
            new Pending{[shared](std::vector<std::filesystem::path> paths) { (*shared)(std::move(paths)); }};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      },
      boost::asio::use_awaitable);
}

class GtkDialogs final : public Dialogs {
 public:
  boost::asio::awaitable<std::vector<std::filesystem::path>> open_files(std::vector<Filter> filters) override {
    co_return co_await run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, true, filters, "");
  }
  boost::asio::awaitable<std::optional<std::filesystem::path>> open_file(std::vector<Filter> filters) override {
    auto paths = co_await run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, false, filters, "");
    co_return paths.empty() ? std::nullopt : std::optional<std::filesystem::path>(paths.front());
  }
  boost::asio::awaitable<std::optional<std::filesystem::path>> save_file(std::vector<Filter> filters,
                                                                         std::string proposed) override {
    auto paths = co_await run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, false, filters, proposed);
    co_return paths.empty() ? std::nullopt : std::optional<std::filesystem::path>(paths.front());
  }
  boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() override {
    auto paths = co_await run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, {}, "");
    co_return paths.empty() ? std::nullopt : std::optional<std::filesystem::path>(paths.front());
  }
};

}  // namespace

std::shared_ptr<Dialogs> gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace pv::dialogs
