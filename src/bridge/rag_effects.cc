/*
 * Indexes a document folder for retrieval and searches the resulting database. rag_indexing_effect
 * takes the files one by one, drops those the tracker reports as unchanged and gathers passages in
 * memory; embedding and storage then happen once for the whole batch, and the tracker is saved
 * last. local_rag_search_effect embeds the query and asks the database for the most similar
 * passages. Hashing and chunking run through on_worker and database calls through on_io, and both
 * effects end with an action for success or for failure.
 */
#include "bridge/rag_effects.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "api/embeddings.h"
#include "bridge/files.h"
#include "bridge/worker.h"
#include "config/load.h"
#include "core/console.h"
#include "core/handlers.h"
#include "core/text.h"
#include "file_extraction/extract.h"
#include "pv/base/utf8.h"
#include "rag/chunking.h"
#include "rag/database.h"
#include "rag/embeddings_api.h"
#include "rag/file_tracker.h"

namespace parlevox::bridge::effects {
namespace fs = std::filesystem;
namespace a = core::action;
using core::console::err;
using core::console::out;

namespace {

constexpr const char* kRule = "════════════════════════════════════════";

// A zero or negative duration returns at once without a timer, so pauses set to zero cost nothing.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Hash and comparison travel together, so one trip to the worker does both.
struct Digest {
  std::string md5;
  bool changed = false;
};

// What the file loop gathers for the batch. A file that cannot be extracted or is blank enters
// neither total, so `processed` plus `skipped` can be less than the number of files found.
struct IndexingRun {
  std::vector<rag::DocumentChunk> chunks;
  // Names of the files whose new passages replace their stored ones.
  std::vector<std::string> changed_files;
  uint32_t processed = 0;
  uint32_t skipped = 0;
};

// Reports the failure but does not end the run: the caller has to co_return right after it.
void fail_indexing(const std::string& message, EffectContext& ctx) {
  err("❌ " + message);
  ctx.complete(a::RagIndexingFinished{pv::Err(message)});
}

}  // namespace

// Maps the file loop to the first 30 percent of the progress: index 5 of 10 gives 0.15. `count`
// must not be 0, which the caller ensures by returning early when no file was found.
float file_progress(size_t index, size_t count) { return float(index) / float(count) * 0.3f; }

std::string query_preview(const std::string& query) {
  if (query.size() <= 100) return query;
  // Whole characters up to byte 100, so the preview stays valid text.
  size_t pos = 0, cut = 0;
  // `cut` follows `pos` only while that is at most 100. With a two-byte character at bytes 99 and
  // 100, `pos` goes from 99 to 101, the loop stops and the text is cut at 99.
  while (pos < query.size()) {
    core::text::next_code_point(query, pos);
    if (pos > 100) break;
    cut = pos;
  }
  return query.substr(0, cut) + "...";
}

boost::asio::awaitable<void> rag_indexing_effect(std::string folder, EffectContext& ctx, IndexingPauses pauses) {
  out("🚀 Démarrage de l'indexation RAG pour : " + folder);
  co_await pause(pauses.start);

  auto walk = [folder] { return collect_supported_files(folder, indexing_extensions()); };
  std::vector<fs::path> files = co_await on_worker(std::move(walk));
  const size_t n = files.size();
  out(fmt::format("📂 {} fichiers trouvés à indexer", n));
  out(kRule);
  if (n == 0) {
    ctx.complete(a::RagIndexingFinished{pv::Err(std::string("Aucun fichier supporté trouvé dans le répertoire"))});
    co_return;
  }

  // The tracker and the database stay inside the folder even when its path
  // is not valid UTF-8; only the console shows a readable form of it. Falling
  // back to bare names in the working directory would put the index of every
  // such folder in one shared place outside it.
  const fs::path tracker_file = rag::tracker_path(folder);
  out("📋 Chargement du file tracker : " + path_text(tracker_file));
  auto load = [tracker_file] { return rag::FileTracker::load(tracker_file); };
  auto loaded = co_await on_worker(std::move(load));
  // Stays empty when loading fails, as on a first run without a tracker file, and the indexing
  // goes on from there.
  rag::FileTracker tracker;
  if (loaded)
    tracker = std::move(loaded).value();
  else
    out("   ⚠️  Aucun tracker existant (création nouveau) : " + loaded.error());
  out(fmt::format("   📊 Fichiers déjà trackés : {}", tracker.files.size()));

  const rag::chunking::ChunkerSettings settings = rag::chunking::default_chunker_settings();
  IndexingRun run;
  for (size_t i = 0; i < n; ++i) {
    const fs::path& file = files[i];
    // The last path component identifies the file from here on: the tracker, the passages and
    // changed_files all use it, not the full path.
    std::string name = last_component_or(file, "unknown");
    out(fmt::format("\n📄 [{}/{}] Traitement : {}", i + 1, n, name));
    ctx.complete(a::RagIndexingProgress{file_progress(i, n)});
    co_await pause(pauses.per_file);

    auto extracted = co_await file_extraction::extract_text_from_file(file);
    if (!extracted) {
      out("   ❌ ERREUR : " + extracted.error().display());
      // One bad file does not end the run. It is not entered in the tracker, and the next run
      // tries to extract it again.
      continue;
    }
    // Shared, so the two worker jobs below read the same text without copying it.
    auto text = std::make_shared<const std::string>(std::move(extracted).value());
    if (pv::is_unicode_blank(*text)) {
      out("   ⚠️  IGNORÉ : texte vide");
      continue;
    }
    // The job borrows the tracker by reference. That holds because this coroutine stays suspended
    // until the job is done and changes the tracker only afterwards.
    auto hash = [text, &tracker, name]() {
      Digest d;
      d.md5 = rag::md5_hex(*text);
      d.changed = tracker.has_changed(name, *text);
      return d;
    };
    Digest digest = co_await on_worker(std::move(hash));
    out(fmt::format("   🔍 MD5 calculé : {}... | Changé : {}", digest.md5.substr(0, 8), digest.changed));
    if (!digest.changed) {
      out("   ⏭️  IGNORÉ : fichier déjà indexé (inchangé)");
      ++run.skipped;
      continue;
    }
    out(fmt::format("   ✅ EXTRAIT : {} caractères", text->size()));
    auto cut = [text, &settings, name] { return rag::chunking::chunk_document(settings, *text, name); };
    std::vector<rag::DocumentChunk> chunks = co_await on_worker(std::move(cut));
    out(fmt::format("   📦 CHUNKS : {} chunks créés", chunks.size()));
    std::move(chunks.begin(), chunks.end(), std::back_inserter(run.chunks));
    // Files in different subfolders can have the same last component, so a name is entered only
    // once.
    if (std::find(run.changed_files.begin(), run.changed_files.end(), name) == run.changed_files.end())
      run.changed_files.push_back(name);
    // Changes the tracker in memory only. It reaches the disk after the chunks are stored, so a
    // run that fails at embedding or storage leaves the old file in place and does not mark these
    // documents as indexed.
    tracker.update_file(name, digest.md5, int64_t(std::time(nullptr)));
    ++run.processed;
  }

  out(std::string("\n") + kRule);
  out(fmt::format("📦 Total : {} chunks créés", run.chunks.size()));
  out(fmt::format("📊 Fichiers traités : {} | Ignorés (déjà indexés) : {}", run.processed, run.skipped));
  if (run.chunks.empty()) {
    out("⚠️  ARRÊT : Aucun nouveau chunk à indexer");
    out("   Tous les fichiers sont déjà indexés ou vides");
    out("   Utilisez RESET pour forcer la ré-indexation complète");
    ctx.complete(a::RagIndexingFinished{pv::Err(std::string("Aucun nouveau fichier à indexer"))});
    co_return;
  }

  out("\n🔢 Calcul des embeddings (séquentiel)...");
  // A copy, because the embedding call consumes its argument and run.chunks is still needed for
  // the insertion.
  std::vector<rag::DocumentChunk> to_embed = run.chunks;
  auto embedded = co_await rag::embeddings_api::embed_chunks(std::move(to_embed));
  if (!embedded) {
    fail_indexing("Erreur calcul embeddings: " + embedded.error(), ctx);
    co_return;
  }
  rag::database::EmbeddingsMap embeddings = std::move(embedded).value();
  // Counted now, since the map is moved into the insertion before the closing message is built.
  const size_t stored = embeddings.size();
  out(fmt::format("✅ {} embeddings calculés", stored));
  // The embeddings come from a single await with no report in between, so the progress goes from
  // below 0.3 straight to 0.7.
  ctx.complete(a::RagIndexingProgress{0.7f});

  out("\n💾 Stockage dans VexilDB...");
  const config::Config& cfg = config::CONFIG();
  std::string db_path = (fs::path(folder) / cfg.rag.database_filename).string();
  auto connecting = rag::database::connect_database(db_path);
  auto db = co_await on_io(std::move(connecting));
  if (!db) {
    fail_indexing("Erreur connexion VexilDB: " + db.error(), ctx);
    co_return;
  }
  // One value serves both the table and the insertion, which have to agree on the vector length;
  // 1024 applies when the configuration sets none.
  const uint32_t dimension = cfg.embeddings.dimensions.value_or(1024);
  auto creating = db->init_table(dimension);
  auto table = co_await on_io(std::move(creating));
  if (!table) {
    fail_indexing("Erreur initialisation table VexilDB: " + table.error(), ctx);
    co_return;
  }
  auto inserting =
      db->insert_chunks(std::move(run.chunks), std::move(embeddings), dimension, std::move(run.changed_files));
  auto inserted = co_await on_io(std::move(inserting));
  if (!inserted) {
    fail_indexing("Erreur stockage VexilDB: " + inserted.error().message, ctx);
    co_return;
  }
  out("✅ Chunks stockés dans VexilDB");

  auto save = [tracker = std::move(tracker), tracker_file] { return tracker.save(tracker_file); };
  auto saved = co_await on_worker(std::move(save));
  // Only a warning: the chunks are already stored, so the run still completes as a success.
  if (!saved) err("⚠️  Erreur sauvegarde file tracker: " + saved.error());

  std::string message = fmt::format("Indexation terminée : {} fichiers, {} chunks stockés", n, stored);
  out("\n✅ " + message);
  ctx.complete(a::RagIndexingFinished{std::move(message)});
}

boost::asio::awaitable<void> local_rag_search_effect(core::effect::SearchLocalRag search, EffectContext& ctx) {
  out("\n🔍 RAG Local: Recherche dans la base");
  out("   Query: " + query_preview(search.query));
  out("   DB Path: " + search.database_path);
  out(fmt::format("   Limit: {}", search.top_k));

  std::string failure;
  // Runs once; the loop exists so that a failing step can set `failure` and break to the shared
  // report at the end.
  do {
    // Tested first, so a missing database costs no embedding request. A path whose status cannot
    // be read counts as missing too.
    auto probe = [path = search.database_path] {
      std::error_code ec;
      fs::file_status st = fs::status(path, ec);
      return !ec && fs::exists(st);
    };
    bool exists = co_await on_worker(std::move(probe));
    if (!exists) {
      failure = "Base de données non trouvée: " + search.database_path;
      break;
    }
    out("📊 RAG Local: Génération embedding pour la requête...");
    auto client = api::embeddings::new_embeddings_client();
    if (!client) {
      failure = "Erreur création client embeddings: " + client.error();
      break;
    }
    auto vector = co_await api::embeddings::generate_embedding(*client, search.query,
                                                              api::embeddings::kUnexpectedQueryEmbeddingCount);
    if (!vector) {
      failure = "Erreur génération embedding: " + vector.error();
      break;
    }
    out(fmt::format("   ✅ Embedding généré (dim: {})", vector->size()));
    out("📂 RAG Local: Connexion à VexilDB...");
    auto connecting = rag::database::connect_database(search.database_path);
    auto db = co_await on_io(std::move(connecting));
    if (!db) {
      failure = "Erreur connexion VexilDB: " + db.error();
      break;
    }
    out("   ✅ Connexion établie");
    out(fmt::format("🔎 RAG Local: Recherche de similarité (top {})...", search.top_k));
    auto searching = db->search(std::move(vector).value(), search.top_k);
    auto found = co_await on_io(std::move(searching));
    if (!found) {
      failure = "Erreur recherche similarité: " + found.error();
      break;
    }
    std::vector<rag::DocumentChunk> chunks = std::move(found).value();
    out(fmt::format("   ✅ {} résultats trouvés", chunks.size()));
    for (size_t i = 0; i < chunks.size(); ++i)
      out(fmt::format("      [{}] {} - {} chars", i + 1,
                      core::handlers::debug_quote_optional(chunks[i].metadata.filename), chunks[i].text.size()));
    out(fmt::format("✅ RAG Local: Dispatch {} résultats", chunks.size()));
    // The chunks are moved away here, so the listing and the count are printed beforehand. The
    // co_return keeps a success from reaching the failure report below.
    ctx.complete(a::LocalRagResults{std::move(chunks)});
    co_return;
  } while (false);
  err("❌ RAG Local: " + failure);
  ctx.complete(a::LocalRagFailed{failure});
}

}  // namespace parlevox::bridge::effects
