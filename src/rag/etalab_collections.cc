#include "rag/etalab_collections.h"

#include <fmt/format.h>

#include <cstdlib>

#include "api/response_text.h"
#include "config/console.h"
#include "pv/http/client.h"

namespace parlevox::rag::etalab_collections {

namespace {

std::string ids_text(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

std::string albert_api_key() {
  const char* v = std::getenv("ALBERT_API_KEY");
  if (!v || !api::is_valid_utf8(v)) return {};
  return v;
}

std::string shown_prompt(const std::string& prompt) {
  if (prompt.size() >= 50 && (prompt.size() == 50 || (static_cast<unsigned char>(prompt[50]) & 0xC0) != 0x80))
    return prompt.substr(0, 50);
  return prompt;
}

pv::runtime::Task<pv::Result<std::vector<EtalabCollection>, std::string>> fetch_collections(
    std::string url, std::string api_key, std::chrono::milliseconds timeout) {
  config::console::out(fmt::format("🔍 Récupération des collections Etalab depuis {}\n", url));
  auto client = pv::http::Client::with_timeout(timeout);
  if (!client) co_return pv::Err("Erreur création client HTTP: " + client.error().display());
  auto resp = co_await client->send(pv::http::Request::get(url)
                                        .header("Content-Type", "application/json")
                                        .header("Authorization", "Bearer " + api_key));
  if (!resp) co_return pv::Err("Erreur requête HTTP: " + resp.error().display());
  if (!resp->is_success()) {
    auto reason = pv::http::canonical_reason(resp->status());
    co_return pv::Err(
        fmt::format("Erreur HTTP {}: {}", resp->status_display(), reason ? *reason : std::string_view("Unknown")));
  }
  auto body = resp->bytes();
  if (!body) co_return pv::Err("Erreur parsing JSON: " + body.error().display());
  auto parsed = pv::json::from_str<CollectionsResponse>(body->view());
  if (!parsed) co_return pv::Err("Erreur parsing JSON: " + resp->decode_error(parsed.error().display()).display());
  std::vector<EtalabCollection> out;
  out.reserve(parsed->data.size());
  for (auto& raw : parsed->data) {
    out.push_back(EtalabCollection{raw.id, std::move(raw.name), std::move(raw.description), std::move(raw.visibility),
                                   raw.documents});
  }
  config::console::out(fmt::format("✅ {} collections récupérées\n", out.size()));
  co_return out;
}

pv::runtime::Task<pv::Result<std::vector<SearchResult>, std::string>> search_collections(
    std::string url, std::string api_key, std::string prompt, std::vector<uint32_t> collection_ids, int64_t limit,
    std::chrono::milliseconds timeout) {
  SearchRequest request;
  request.collections.assign(collection_ids.begin(), collection_ids.end());
  request.prompt = prompt;
  request.limit = limit;
  config::console::out(fmt::format("🔍 Recherche RAG Etalab: prompt='{}', collections={}, limit={}\n",
                                   shown_prompt(prompt), ids_text(collection_ids), limit));
  auto client = pv::http::Client::with_timeout(timeout);
  if (!client) co_return pv::Err("Erreur création client HTTP: " + client.error().display());
  auto resp = co_await client->send(pv::http::Request::post(url)
                                        .header("Content-Type", "application/json")
                                        .header("Authorization", "Bearer " + api_key)
                                        .json(pv::json::to_string(request)));
  if (!resp) {
    if (resp.error().is_timeout()) co_return pv::Err(std::string("Timeout: la recherche a pris trop de temps (>10s)"));
    co_return pv::Err("Erreur requête HTTP: " + resp.error().display());
  }
  if (!resp->is_success()) {
    auto text = resp->text();
    co_return pv::Err(
        fmt::format("Erreur HTTP {}: {}", resp->status_display(), text ? *text : std::string("Erreur inconnue")));
  }
  auto body = resp->bytes();
  if (!body) co_return pv::Err("Erreur parsing JSON: " + body.error().display());
  auto parsed = pv::json::from_str<SearchResponse>(body->view());
  if (!parsed) co_return pv::Err("Erreur parsing JSON: " + resp->decode_error(parsed.error().display()).display());
  config::console::out(fmt::format("✅ RAG Etalab: {} chunks trouvés\n", parsed->data.size()));
  co_return std::move(parsed->data);
}

std::string format_search_results(std::vector<SearchResult> results) {
  if (results.empty()) return {};
  std::string out = ">>>>>>> RAG Etalab : Résultats de recherche >>>>>>>\n";
  const size_t n = results.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& hit = results[i];
    out += fmt::format("\n[Chunk {}/{}] (score: {:.2f})\n", i + 1, n, hit.score);
    if (!hit.chunk.metadata) {
      out += "Source: API Etalab | Sans métadonnées\n";
    } else {
      const auto& m = *hit.chunk.metadata;
      out += fmt::format("Source: {} | Titre: {}\n", m.source ? *m.source : "Source inconnue",
                         m.title ? *m.title : "Sans titre");
      if (m.surtitre && !m.surtitre->empty()) out += fmt::format("Catégorie: {}\n", *m.surtitre);
      if (m.url && !m.url->empty()) out += fmt::format("URL: {}\n", *m.url);
      if (m.chunk_index) out += fmt::format("Chunk #{}\n", *m.chunk_index);
    }
    out += "\n";
    out += hit.chunk.content;
    out += "\n";
  }
  out += "\n>>>>>>>>>> Fin RAG Etalab >>>>>>>>>>\n";
  return out;
}

std::vector<uint32_t> keep_listed_selection(const std::vector<uint32_t>& selected,
                                            const std::vector<EtalabCollection>& listed) {
  std::vector<uint32_t> out;
  for (uint32_t id : selected) {
    for (const auto& c : listed) {
      if (c.id == id) {
        out.push_back(id);
        break;
      }
    }
  }
  return out;
}

}  // namespace parlevox::rag::etalab_collections
