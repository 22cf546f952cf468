// The procedures of the effect kinds, and what they need from outside.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/global_state.h"
#include "bridge/rag_effects.h"
#include "pv/dialogs/dialogs.h"

namespace parlevox::bridge::effects {

struct EffectServices {
  std::shared_ptr<pv::dialogs::Dialogs> dialogs;
  // Pause between two attempts to delete a database directory.
  std::chrono::milliseconds reset_retry_delay{200};
  // Deletes a directory tree; the system's message on failure.
  std::function<std::optional<std::string>(const std::filesystem::path&)> remove_directory;
  // Pauses of folder indexing.
  IndexingPauses indexing_pauses;
  // Procedures of the kinds this file does not run itself (network work).
  EffectProcedure others;
};

// The procedure that runs every effect kind with these services.
EffectProcedure make_procedure(std::shared_ptr<EffectServices> services);

// The procedures, one per kind (each ends with its completion action, where it has one).
boost::asio::awaitable<void> pick_profile_folder(EffectContext& ctx, EffectServices& sv);
boost::asio::awaitable<void> load_profile_folder(EffectContext& ctx);
void load_profile_from_folder(const std::filesystem::path& folder, EffectContext& ctx);
boost::asio::awaitable<void> pick_rag_folder(EffectContext& ctx, EffectServices& sv);
void check_rag_folder(const std::filesystem::path& folder, EffectContext& ctx);
boost::asio::awaitable<void> export_conversation_effect(EffectContext& ctx, EffectServices& sv);
void write_export(const std::filesystem::path& path, const std::string& text, EffectContext& ctx);
boost::asio::awaitable<void> pick_session_file_effect(EffectContext& ctx, EffectServices& sv);
void read_session_file(const std::filesystem::path& path, EffectContext& ctx);
boost::asio::awaitable<void> reset_rag_index_effect(const std::string& directory, EffectContext& ctx, EffectServices& sv);
boost::asio::awaitable<void> save_settings_effect(EffectContext& ctx);
boost::asio::awaitable<void> save_etalab_preferences_effect(EffectContext& ctx);
boost::asio::awaitable<void> save_profile_path(std::string path);

// Whether `name` may name the database directory inside the document folder:
// one path component, not empty, not "." or "..".
bool is_safe_database_name(const std::string& name);

}  // namespace parlevox::bridge::effects
