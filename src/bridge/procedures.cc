/*
 * Carries out the core's effects: make_procedure returns a callable that passes an effect to
 * run_one, which picks the procedure by the effect's position in the variant. A typical procedure
 * copies what it needs, hands blocking work to on_worker and, after the await, applies the outcome
 * through EffectContext::complete. Dialog procedures complete only when a path was chosen, and the
 * saving procedures only print a failure. Saves share one mutex in save_changed so that they take
 * turns, while dialogs, delays, the directory remover and the fallback come in through
 * EffectServices.
 */
#include "bridge/procedures.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <functional>
#include <system_error>

#include "bridge/file_effects.h"
#include "bridge/files.h"
#include "bridge/rag_effects.h"
#include "bridge/service_effects.h"
#include "bridge/worker.h"
#include "config/atomic_file.h"
#include "config/load.h"
#include "core/console.h"
#include "core/handlers.h"
#include "core/text.h"
#include "pv/base/utf8.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"

namespace parlevox::bridge::effects {
namespace fs = std::filesystem;
namespace a = core::action;
namespace e = core::effect;
using core::console::err;
using core::console::out;

namespace {

// Shared by the save and the open dialog, so a session exported as txt is listed again for import.
const std::vector<pv::dialogs::Filter> kTextFilter = {{"Fichiers texte", {"txt"}}};
constexpr const char* kRule = "════════════════════════════════════════";

bool valid_utf8(const std::string& s) { return pv::is_valid_utf8(s); }

std::string system_message(int code) { return std::error_code(code, std::generic_category()).message(); }

// Reads a whole file; the error text is the system's message, also for a
// failure of the read itself (a folder opens but cannot be read).
pv::Result<std::string, std::string> read_file(const fs::path& p) {
  auto content = config::read_whole_file(p);
  if (!content) return pv::Err(system_message(content.error()));
  return std::move(content).value();
}

// Creates or empties the file and writes the whole text; the error text is
// the system's message, also when only the write or the close fails.
std::optional<std::string> write_file(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return system_message(errno);
  // write_all gives 0 or an error number. The number is kept in `code` because close may overwrite
  // errno before the message is built.
  if (const int code = config::write_all(fd, text)) {
    ::close(fd);
    return system_message(code);
  }
  // A delayed write error can surface as late as the close, so its result decides success too.
  if (::close(fd) != 0) return system_message(errno);
  return std::nullopt;
}

// Formats the current local time with a strftime pattern. The expansion has to fit in 63
// characters plus the terminator; "%Y%m%d-%H%M" gives 13: eight for the day, a dash and four for
// the time.
std::string local_stamp(const char* pattern) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// The reading of a profile folder, done away from the UI thread.
struct ProfileRead {
  std::string name;
  std::string folder_text;
  std::string text;
  // Empty when the folder could be listed; otherwise the reason, carried back so that it is
  // printed after the worker has finished.
  std::string listing_error;
};

// Joins the usable files of a folder. It runs on the worker, so it only returns values and leaves
// the console and the state to complete_profile.
ProfileRead read_profile_folder(const fs::path& folder) {
  ProfileRead r;
  r.name = last_component_or(folder, "profil");
  r.folder_text = path_text(folder);
  size_t kept = 0;
  for (const auto& f : profile_files(folder, &r.listing_error)) {
    auto content = read_file(f);
    // A file that cannot be read, is not valid UTF-8 or holds only blanks is passed over silently,
    // and the rest of the folder still counts.
    if (!content || !valid_utf8(*content)) continue;
    if (core::text::trim(*content).empty()) continue;
    // `kept` counts accepted files, not listed ones, so a skipped first file leaves no leading
    // gap: a blank file, then "A", then "B" give A, an empty line and B.
    if (kept > 0) r.text += "\n\n";
    r.text += *content;
    ++kept;
  }
  return r;
}

// Second half of both profile loaders, run after their await. A listing error is only a warning:
// the action is still applied with whatever text was gathered, possibly none.
void complete_profile(const ProfileRead& r, EffectContext& ctx) {
  if (!r.listing_error.empty()) err("⚠️  Erreur lors de la lecture du dossier profil: " + r.listing_error);
  ctx.complete(a::ProfileLoaded{r.name, r.folder_text, r.text});
}

}  // namespace

// A slash would let the name reach another directory, and a NUL byte would cut the path short once
// it is passed to the system as a C string. Only the exact names "." and ".." are refused, so
// "..data" passes while "a/b" does not.
bool is_safe_database_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// When the dialog returns no folder, no action is applied and this effect leaves the state
// untouched.
boost::asio::awaitable<void> pick_profile_folder(EffectContext& ctx, EffectServices& sv) {
  auto folder = co_await sv.dialogs->pick_folder();
  if (folder) ctx.complete(a::ProfileFolderChosen{*folder});
}

// Loads the folder named in the configuration, whereas load_profile_from_folder is given one.
// Neither an unset path nor a missing folder applies an action.
boost::asio::awaitable<void> load_profile_folder(EffectContext& ctx) {
  // A copy, so the later steps use the same path whatever happens to the configuration during an
  // await.
  std::string path = config::CONFIG().ui.profile_folder_path;
  if (path.empty()) co_return;
  auto probe = [path] {
    std::error_code ec;
    // The error-code overload returns false instead of throwing, so a path that cannot be examined
    // is reported like a missing one.
    return fs::is_directory(path, ec);
  };
  bool is_dir = co_await on_worker(std::move(probe));
  if (!is_dir) {
    err("⚠️  Le dossier de profil configuré n'existe pas: " + path);
    co_return;
  }
  auto job = [path] { return read_profile_folder(path); };
  ProfileRead r = co_await on_worker(std::move(job));
  complete_profile(r, ctx);
}

boost::asio::awaitable<void> pick_rag_folder(EffectContext& ctx, EffectServices& sv) {
  auto folder = co_await sv.dialogs->pick_folder();
  if (folder) ctx.complete(a::RagFolderChosen{*folder});
}

boost::asio::awaitable<void> export_conversation_effect(EffectContext& ctx, EffectServices& sv) {
  // Only a suggestion for the dialog, with a resolution of one minute: two exports within the same
  // minute propose the same name. The file itself is written by a separate effect, WriteExport.
  std::string name = "conversation_parlevox_" + local_stamp("%Y%m%d-%H%M") + ".txt";
  auto path = co_await sv.dialogs->save_file(kTextFilter, name);
  if (path) ctx.complete(a::ExportPathChosen{*path});
}

boost::asio::awaitable<void> pick_session_file_effect(EffectContext& ctx, EffectServices& sv) {
  auto path = co_await sv.dialogs->open_file(kTextFilter);
  if (path) ctx.complete(a::SessionFileChosen{*path});
}

namespace {

// Saves run one after the other in the order they were asked for, each on the
// blocking pool: it copies the configuration as last saved, applies its own
// fields and writes the file, so the newest choices always win.
boost::asio::awaitable<void> save_changed(std::function<void(config::Config&)> apply, std::string failure) {
  // One mutex for the whole process, held in `turn` until this coroutine ends and therefore across
  // the await below. Without it two saves could start from the same saved configuration, and the
  // later write would drop the fields of the earlier one.
  static pv::runtime::Mutex<int> order(0);
  auto turn = co_await order.lock();
  auto job = [apply = std::move(apply)]() -> std::optional<std::string> {
    // Cloned inside the turn, so the base already holds the fields of a save that went before.
    // Cloning ahead of the lock would write their old values back.
    config::Config copy = config::clone_config();
    apply(copy);
    auto r = config::save_config(copy);
    return r ? std::nullopt : std::optional<std::string>(r.error());
  };
  std::optional<std::string> error = co_await on_worker(std::move(job));
  // No action follows a save: a failure is only printed, after the caller's own prefix.
  if (error) err(failure + *error);
}

}  // namespace

boost::asio::awaitable<void> save_settings_effect(EffectContext& ctx) {
  // Filled by position below, so the order of these members must match the initialiser. Swapping
  // two strings such as city and region would still compile and save each under the other's key.
  struct Chosen {
    // An empty optional means that nothing was chosen, and the value already in the configuration
    // is then kept.
    std::optional<std::string> device, model, profile_folder;
    bool timestamp, transmit_location, rag_enabled;
    std::string service, establishment, city, department, region, country, database_path;
  };
  // Read once, before waiting for a turn, so this save writes the choices as they stood when the
  // effect ran. The lambda returns copies because a borrow of the state must not outlive the call.
  Chosen c = ctx.state().read([](const core::CoreState& s) {
    return Chosen{s.selected_audio_device, s.selected_llm_model,  s.profile_folder,   s.timestamp_enabled,
                  s.transmit_location,     s.rag_enabled,         s.location_service, s.location_establishment,
                  s.location_city,         s.location_department, s.location_region,  s.location_country,
                  s.rag_database_path};
  });
  auto apply = [c](config::Config& copy) {
    if (c.device) copy.audio.default_device = *c.device;
    // The selected value is not stored as it is: model_name_for_preset translates it with the llm
    // section of the very copy being saved.
    if (c.model) copy.llm.default_model = model_name_for_preset(copy.llm, *c.model);
    copy.ui.timestamp = c.timestamp;
    copy.ui.transmit_location = c.transmit_location;
    copy.ui.location_service = c.service;
    copy.ui.location_establishment = c.establishment;
    copy.ui.location_city = c.city;
    copy.ui.location_department = c.department;
    copy.ui.location_region = c.region;
    copy.ui.location_country = c.country;
    if (c.profile_folder) copy.ui.profile_folder_path = *c.profile_folder;
    copy.rag.enabled = c.rag_enabled;
    copy.rag.database_path = c.database_path;
  };
  std::string failure = "⚠️  Erreur lors de la sauvegarde de la configuration: ";
  co_await save_changed(std::move(apply), std::move(failure));
}

// Writes just the two Etalab fields. save_settings_effect does not set them, so neither save
// undoes the values of the other.
boost::asio::awaitable<void> save_etalab_preferences_effect(EffectContext& ctx) {
  auto chosen = ctx.state().read(
      [](const core::CoreState& s) { return std::make_pair(s.etalab_enabled, s.etalab_selected_collection_ids); });
  auto apply = [chosen](config::Config& copy) {
    copy.rag.etalab_enabled = chosen.first;
    copy.rag.etalab_selected_collection_ids = chosen.second;
  };
  std::string failure = "⚠️  Erreur lors de la sauvegarde des préférences Etalab: ";
  co_await save_changed(std::move(apply), std::move(failure));
}

// Changes one field, which save_settings_effect may write as well; whichever of the two takes its
// turn later decides the value.
boost::asio::awaitable<void> save_profile_path(std::string path) {
  auto apply = [path](config::Config& copy) { copy.ui.profile_folder_path = path; };
  std::string failure = "⚠️  Erreur lors de la sauvegarde du chemin de profil: ";
  co_await save_changed(std::move(apply), std::move(failure));
}

// Deletes the tracker file and the database directory, and leaves the documents beside them alone.
// `directory` is a reference, so the caller's string must live until this coroutine ends; run_one
// keeps it in its own `effect`.
boost::asio::awaitable<void> reset_rag_index_effect(const std::string& directory, EffectContext& ctx, EffectServices& sv) {
  out(std::string("\n") + kRule);
  out("🗑️  RESET : Suppression de l'index RAG local");
  out(kRule);
  out("📂 Répertoire : " + directory);
  // Stops before any path is built: joined to an empty directory, the tracker's name would be
  // relative and point into the working directory.
  if (directory.empty()) {
    err("⚠️  Aucun répertoire RAG configuré");
    co_return;
  }
  // Stays empty on success. A failing step sets it and the reset goes on, so when both deletions
  // fail the action carries the database's message and the tracker's appears only on the console.
  std::optional<std::string> failure;
  fs::path tracker = fs::path(directory) / ".rag_file_tracker.json";
  out("🔍 Suppression file tracker : " + path_text(tracker));
  std::error_code ec;
  if (fs::exists(tracker, ec)) {
    // The tracker is one file: unlinking never removes a folder of that
    // name, even an empty one, which is the user's and not the index's.
    if (::unlink(tracker.c_str()) == 0) {
      out("   ✅ File tracker supprimé");
    } else {
      const std::string why = system_message(errno);
      err("   ❌ Erreur suppression tracker: " + why);
      failure = "Erreur suppression tracker: " + why;
    }
  } else {
    out("   ⚠️  Aucun file tracker trouvé");
  }

  const std::string name = config::CONFIG().rag.database_filename;
  fs::path db = fs::path(directory) / name;
  out("🔍 Suppression VexilDB : " + path_text(db));
  if (!is_safe_database_name(name)) {
    // Only a directory inside the document folder, named by one component,
    // can be the database: anything else is never deleted (a name such as
    // "../x" would have the reset delete outside the document folder).
    std::string m = "Nom de base de données refusé : \"" + name + "\"";
    err("   ❌ " + m);
    failure = m;
  } else if (!fs::exists(fs::status(db, ec))) {
    out("   ⚠️  Aucune base VexilDB trouvée");
  } else {
    // Only a real directory is removed: every attempt on a file or a link
    // fails as the removal of a non-directory does, and leaves it in place.
    const fs::file_status st = fs::symlink_status(db, ec);
    const bool directory = fs::is_directory(st) && !fs::is_symlink(st);
    out("   📁 Base trouvée ! Tentative de suppression...");
    // At most three tries, with a pause after the first and the second only: at the default delay
    // of 200 ms, a directory that cannot be removed costs 400 ms of waiting. The timer suspends
    // the coroutine, so its thread stays free meanwhile.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      // Copied so that the job owns what it calls; when no remover was supplied, the job uses the
      // standard remove_all.
      auto remove = sv.remove_directory;
      auto job = [db, remove, directory]() -> std::optional<std::string> {
        if (!directory) return std::make_error_code(std::errc::not_a_directory).message();
        if (remove) return remove(db);
        std::error_code rec;
        fs::remove_all(db, rec);
        // remove_all sets no error for a path that is already gone, so that counts as deleted.
        return rec ? std::optional<std::string>(rec.message()) : std::nullopt;
      };
      std::optional<std::string> removed = co_await on_worker(std::move(job));
      if (!removed) {
        out(fmt::format("   ✅ Répertoire VexilDB supprimé (tentative {})", attempt));
        // `failure` is left as it is, so a tracker error noted earlier still reaches the action.
        break;
      }
      if (attempt < 3) {
        err(fmt::format("   ⚠️  Tentative {} échouée: {} - Réessai dans 200ms...", attempt, *removed));
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, sv.reset_retry_delay);
        co_await t.async_wait(boost::asio::use_awaitable);
      } else {
        err(fmt::format("   ❌ Échec définitif après {} tentatives: {}", attempt, *removed));
        err("   💡 La base sera recréée à la prochaine indexation");
        failure = "Échec de la suppression de la base VexilDB : " + *removed;
      }
    }
  }
  out("✅ RESET terminé (fichiers du répertoire conservés)");
  out(std::string(kRule) + "\n");
  // A deletion that failed, or a refused database name, completes the reset
  // with that failure rather than with success: reporting success would tell
  // the user the index was reset while the old tracker or database is still
  // there (a tracker left in place has the next indexing skip the files it
  // lists).
  ctx.complete(a::RagResetFinished{failure});
}

namespace {

// Does not test that the folder exists: a listing error comes back in the result, and
// complete_profile prints it. `folder` is taken by value so that the frame owns it across the
// await.
boost::asio::awaitable<void> load_profile_from_folder(fs::path folder, EffectContext& ctx) {
  auto job = [folder] { return read_profile_folder(folder); };
  ProfileRead r = co_await on_worker(std::move(job));
  complete_profile(r, ctx);
}

// A count of 0 is passed on like any other.
boost::asio::awaitable<void> check_folder(fs::path folder, EffectContext& ctx) {
  auto job = [folder] { return count_files_recursive(folder, counting_extensions()); };
  uint64_t count = co_await on_worker(std::move(job));
  ctx.complete(a::RagFolderChecked{last_component_or(folder, "dossier"), path_text(folder), count});
}

// Completes only on success; a failed write is printed and applies no action, whereas
// read_session_file_effect applies one for both outcomes.
boost::asio::awaitable<void> write_conversation_file_effect(fs::path path, std::string text, EffectContext& ctx) {
  auto job = [path, text] { return write_file(path, text); };
  std::optional<std::string> failed = co_await on_worker(std::move(job));
  if (failed) {
    err("❌ Erreur export session : " + *failed);
  } else {
    out("✅ Session exportée vers : " + path_text(path));
    ctx.complete(a::ExportFinished{path});
  }
}

boost::asio::awaitable<void> read_session_file_effect(fs::path path, EffectContext& ctx) {
  auto job = [path]() -> pv::Result<std::string, std::string> {
    auto r = read_file(path);
    // Checked on the worker together with the read, so bad bytes become an ordinary read error and
    // the action never carries text that is not valid UTF-8.
    if (r && !valid_utf8(*r)) return pv::Err(std::string("stream did not contain valid UTF-8"));
    return r;
  };
  pv::Result<std::string, std::string> content = co_await on_worker(std::move(job));
  if (content) {
    out("✅ Session lue depuis : " + path_text(path));
    ctx.complete(a::SessionFileRead{std::move(content).value()});
  } else {
    err("❌ Erreur import session : " + content.error());
    ctx.complete(a::SessionFileRead{pv::Err("Erreur lecture fichier : " + content.error())});
  }
}

template <class T, class V>
struct index_in;
template <class T, class... Ts>
struct index_in<T, std::variant<Ts...>> {
  // Counts the alternatives before T; the fold stops at the first match. For T = B in variant<A,
  // B, C>, A raises i to 1 and B ends the fold, giving 1. A type that is not an alternative gives
  // the full count, here 3, which no held alternative has as its index.
  static constexpr size_t value = [] {
    size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
};
// A constant expression, so it can serve as a case label. The labels follow the variant, so
// reordering its alternatives needs no change in run_one.
template <class T>
constexpr size_t kind = index_in<T, core::Effect>::value;

// Owns the effect while the chosen procedure runs, so references into it stay valid across awaits.
// Where a case moves the payload out, that payload must not be read again afterwards.
boost::asio::awaitable<void> run_one(core::Effect effect, EffectContext& ctx, EffectServices& sv) {
  switch (effect.index()) {
    case kind<e::PickProfileFolder>:
      co_await pick_profile_folder(ctx, sv);
      break;
    case kind<e::LoadProfileFolder>:
      co_await load_profile_folder(ctx);
      break;
    case kind<e::LoadProfileFromFolder>:
      co_await load_profile_from_folder(std::get<e::LoadProfileFromFolder>(effect).folder, ctx);
      break;
    case kind<e::PickRagFolder>:
      co_await pick_rag_folder(ctx, sv);
      break;
    case kind<e::CheckRagFolder>:
      co_await check_folder(std::get<e::CheckRagFolder>(effect).folder, ctx);
      break;
    case kind<e::ExportConversation>:
      co_await export_conversation_effect(ctx, sv);
      break;
    case kind<e::WriteExport>: {
      auto& w = std::get<e::WriteExport>(effect);
      co_await write_conversation_file_effect(w.path, std::move(w.text), ctx);
      break;
    }
    case kind<e::PickSessionFile>:
      co_await pick_session_file_effect(ctx, sv);
      break;
    case kind<e::ReadSessionFile>:
      co_await read_session_file_effect(std::get<e::ReadSessionFile>(effect).path, ctx);
      break;
    case kind<e::ResetRagIndex>:
      co_await reset_rag_index_effect(std::get<e::ResetRagIndex>(effect).directory, ctx, sv);
      break;
    case kind<e::SaveSettings>:
      co_await save_settings_effect(ctx);
      break;
    case kind<e::SaveEtalabPreferences>:
      co_await save_etalab_preferences_effect(ctx);
      break;
    case kind<e::SaveProfilePath>:
      co_await save_profile_path(std::get<e::SaveProfilePath>(effect).path);
      break;
    case kind<e::SearchLocalRag>:
      co_await local_rag_search_effect(std::get<e::SearchLocalRag>(std::move(effect)), ctx);
      break;
    case kind<e::IndexRagFolder>:
      co_await rag_indexing_effect(std::get<e::IndexRagFolder>(std::move(effect)).folder, ctx, sv.indexing_pauses);
      break;
    case kind<e::CheckTranscriptionHealth>:
      co_await check_transcription_health(ctx);
      break;
    case kind<e::CheckLlmHealth>:
      co_await check_llm_health(ctx);
      break;
    case kind<e::ListLlmModels>:
      // Called without co_await, like the two audio capture calls further down: these are plain
      // functions, not coroutines.
      list_llm_models(ctx);
      break;
    case kind<e::RequestLlmCompletion>:
      co_await send_to_llm_effect(std::get<e::RequestLlmCompletion>(std::move(effect)), ctx);
      break;
    case kind<e::CompressHistory>:
      co_await compress_history(std::get<e::CompressHistory>(std::move(effect)), ctx);
      break;
    case kind<e::SearchEtalab>:
      co_await search_etalab(std::get<e::SearchEtalab>(std::move(effect)), ctx);
      break;
    case kind<e::ListAudioDevices>:
      co_await list_audio_devices(std::get<e::ListAudioDevices>(effect).default_device, ctx);
      break;
    case kind<e::StartAudioCapture>:
      start_audio_capture_effect(ctx);
      break;
    case kind<e::StopAudioCapture>:
      stop_audio_capture_effect(ctx);
      break;
    case kind<e::PickFiles>:
      co_await pick_files(ctx, sv);
      break;
    case kind<e::ProcessFiles>:
      co_await process_files(std::get<e::ProcessFiles>(std::move(effect)).paths, ctx);
      break;
    case kind<e::FetchUrl>: {
      auto& f = std::get<e::FetchUrl>(effect);
      co_await fetch_url(f.url, f.transcription_index, ctx);
      break;
    }
    case kind<e::FetchProfileUrl>:
      co_await fetch_profile_url(std::get<e::FetchProfileUrl>(effect).url, ctx);
      break;
    case kind<e::TranscribeAudio>:
      co_await transcribe_recording(std::get<e::TranscribeAudio>(std::move(effect)).recording, ctx);
      break;
    default:
      // Kinds without a case go to the supplied fallback. With none set, the effect ends with a
      // console line and no completion action.
      if (sv.others)
        co_await sv.others(std::move(effect), ctx);
      else
        err(std::string("⚠️ Effet non disponible : ") + core::effect_name(effect));
  }
}

}  // namespace

// The callable shares ownership of the services, but run_one's frame holds only a reference to
// them. Some copy of the returned procedure must therefore outlive the effects it has started.
EffectProcedure make_procedure(std::shared_ptr<EffectServices> services) {
  return [services](core::Effect effect, EffectContext& ctx) { return run_one(std::move(effect), ctx, *services); };
}

}  // namespace parlevox::bridge::effects
