#include "config/default_config.h"

#include "config/build_settings.h"

#define PV_BASE PV_BUILD_SERVICE_BASE_URL
#define PV_KEY_URL PV_BUILD_API_KEY_URL

namespace parlevox::config {
namespace {

constexpr char kText[] =
    "[audio]\n"
    "sample_rate = 16000\n"
    "channels = 1\n"
    "bits_per_sample = 16\n"
    "default_device = \"Default Audio Device\"\n"
    "chunk_size_mb = 10\n"
    "\n"
    "[speakes]\n"
    "api_url = \"" PV_BASE
    "/v1/audio/transcriptions\"\n"
    "health_url = \"" PV_BASE
    "/health\"\n"
    "whisper_model = \"openweight-audio\"\n"
    "language = \"fr\"\n"
    "response_format = \"text\"\n"
    "api_key_env = \"ALBERT_API_KEY\"\n"
    "api_key_url = \"" PV_KEY_URL
    "\"\n"
    "timeout_secs = 60\n"
    "\n"
    "[llm]\n"
    "api_url = \"" PV_BASE
    "/v1/chat/completions\"\n"
    "api_key_env = \"ALBERT_API_KEY\"\n"
    "api_key_url = \"" PV_KEY_URL
    "\"\n"
    "default_model = \"openweight-small\"\n"
    "max_tokens = 200000\n"
    "timeout_secs = 60\n"
    "\n"
    "[llm.models.Moyen]\n"
    "model_name = \"openweight-medium\"\n"
    "vision = true\n"
    "\n"
    "[llm.models.Petit]\n"
    "model_name = \"openweight-small\"\n"
    "vision = true\n"
    "\n"
    "[llm.models.Grand]\n"
    "model_name = \"openweight-large\"\n"
    "vision = false\n"
    "\n"
    "[http]\n"
    "timeout_secs = 30\n"
    "health_check_interval_secs = 3\n"
    "\n"
    "[ui]\n"
    "timestamp = false\n"
    "transmit_location = false\n"
    "location_service = \"\"\n"
    "location_establishment = \"\"\n"
    "location_city = \"\"\n"
    "location_department = \"\"\n"
    "location_region = \"\"\n"
    "location_country = \"France\"\n"
    "profile_folder_path = \"\"\n"
    "\n"
    "[web_fetch]\n"
    "timeout_secs = 5\n"
    "max_size_mb = 5\n"
    "\n"
    "[compression]\n"
    "min_words = 800\n"
    "max_words = 1600\n"
    "ratio = 0.25\n"
    "\n"
    "[ocr]\n"
    "api_url = \"" PV_BASE
    "/v1/ocr-beta\"\n"
    "api_key_env = \"ALBERT_API_KEY\"\n"
    "api_key_url = \"" PV_KEY_URL
    "\"\n"
    "default_model = \"mistralai/Mistral-Small-3.2-24B-Instruct-2506\"\n"
    "dpi = 150\n"
    "prompt = \"Tu es un système d'OCR très précis. Extrait tout le texte visible de cette image. Ne décris pas "
    "l'image, n'ajoute pas de commentaires. Réponds uniquement avec le texte brut extrait, en préservant les "
    "paragraphes, la mise en forme et la structure du document. Si aucun texte n'est visible, réponds avec 'Aucun "
    "texte détecté'. Je veux une sortie au format markdown. Tu dois respecter le format de sortie pour bien "
    "conserver les tableaux.\"\n"
    "\n"
    "[embeddings]\n"
    "api_url = \"" PV_BASE
    "/v1/embeddings\"\n"
    "api_key_env = \"ALBERT_API_KEY\"\n"
    "api_key_url = \"" PV_KEY_URL
    "\"\n"
    "model = \"openweight-embeddings\"\n"
    "timeout_secs = 60\n"
    "dimensions = 1024\n"
    "batch_size = 10\n"
    "\n"
    "[rag]\n"
    "enabled = true\n"
    "database_path = \"./documents_database\"\n"
    "database_filename = \"rag_database.vexil\"\n"
    "top_k = 5\n"
    "vector_weight = 0.7\n"
    "collections_url = \"" PV_BASE
    "/v1/collections\"\n"
    "search_url = \"" PV_BASE "/v1/search\"\n";

}  // namespace

const std::string_view DEFAULT_CONFIG_TOML(kText, sizeof(kText) - 1);

}  // namespace parlevox::config
