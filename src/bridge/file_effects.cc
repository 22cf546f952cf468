/*
 * Turns picked files, web addresses and recordings into actions completed on the state. Audio
 * files take two steps: prepare_audio reads and cuts the file on a worker, then
 * transcribe_prepared_audio sends it whole or piece by piece. process_files starts the second step
 * as a detached task and does not wait for it, so an id from next_transcription_id links the
 * announcement, the progress and the text. fetch_url instead waits for the text inside its own
 * effect. Expected failures become entries, error results or log lines, so one bad file does not
 * end an import.
 */
#include "bridge/file_effects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "api/image_attachment.h"
#include "api/ocr.h"
#include "audio/capture.h"
#include "audio/device.h"
#include "bridge/actions.h"
#include "bridge/audio_capture.h"
#include "bridge/audio_chunks.h"
#include "bridge/files.h"
#include "bridge/worker.h"
#include "config/atomic_file.h"
#include "config/load.h"
#include "core/console.h"
#include "core/text.h"
#include "file_extraction/extract.h"
#include "file_extraction/extractor.h"
#include "pv/http/client.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"
#include "web_fetch/fetch.h"
#include "web_fetch/temp_file.h"

namespace parlevox::bridge::effects {
namespace fs = std::filesystem;
namespace a = core::action;
using core::console::err;
using core::console::out;

namespace {

enum class FileKind { Audio, Image, Document };

// Audio is tested first, then images; whatever neither test claims is a Document, so an unknown
// type still gets text extraction and then OCR.
FileKind kind_of(const fs::path& p) {
  if (file_extraction::is_audio_file(p)) return FileKind::Audio;
  if (file_extraction::is_image_file(p)) return FileKind::Image;
  return FileKind::Document;
}

// Text made only of whitespace counts as blank, which sends a document on to OCR although its
// extraction succeeded.
bool blank(const std::string& s) { return core::text::trim(s).empty(); }

// The product is taken in 64 bits: a setting of 4096 gives 4294967296, which would wrap to 0 in 32
// bits.
uint64_t chunk_bytes() { return uint64_t(config::CONFIG().audio.chunk_size_mb) * 1048576ull; }

// When `error` is set, `bytes` stays empty, so callers test `error` first.
struct FileRead {
  std::optional<std::string> error;
  std::vector<uint8_t> bytes;
};

FileRead read_audio(const fs::path& path) {
  FileRead r;
  // The metadata of a folder can be read; reading it as a file then fails.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    r.error = "Failed to read file metadata: " + std::error_code(errno, std::generic_category()).message();
    return r;
  }
  // Without this test an empty file would pass as a whole file of zero bytes and be sent for
  // transcription.
  if (st.st_size == 0) {
    r.error = "File is empty";
    return r;
  }
  auto bytes = config::read_whole_file(path);
  if (!bytes) {
    r.error = "Failed to read audio file: " + std::error_code(bytes.error(), std::generic_category()).message();
    return r;
  }
  r.bytes.assign(bytes.value().begin(), bytes.value().end());
  return r;
}

}  // namespace

// Built once, on the first call, so the returned reference stays valid. process_files does not
// consult this list: it sorts whatever paths it is given with kind_of.
const std::vector<std::string>& picked_file_extensions() {
  static const std::vector<std::string> v = {"txt", "pdf", "docx", "doc", "odt", "png", "jpg", "jpeg", "mp3", "wav"};
  return v;
}

boost::asio::awaitable<void> pick_files(EffectContext& ctx, EffectServices& sv) {
  std::vector<pv::dialogs::Filter> filters = {{std::string("Fichiers supportés"), picked_file_extensions()}};
  auto paths = co_await sv.dialogs->open_files(std::move(filters));
  // An empty selection completes nothing, so the reducer gets no FilesPicked without paths.
  if (!paths.empty()) ctx.complete(a::FilesPicked{std::move(paths)});
}

// Reads the file with blocking calls, which is why callers run it through on_worker. A read
// failure is carried in the result, so count() still answers 1. With a 1 MB piece size, a file of
// 1048576 bytes goes whole and one of 1048577 bytes is cut.
PreparedAudio prepare_audio(const fs::path& path) {
  PreparedAudio audio;
  FileRead file = read_audio(path);
  if (file.error) {
    audio.error = std::move(file.error);
    return audio;
  }
  const uint64_t chunk = chunk_bytes();
  // A piece size of 0 cannot cut anything: the file goes whole. Cutting it
  // anyway never ends, or sends one request per byte.
  if (chunk == 0 || chunk >= file.bytes.size())
    audio.whole = std::move(file.bytes);
  else
    audio.pieces = split_audio(file.bytes, audio_kind_of(path.filename().string()), chunk);
  return audio;
}

boost::asio::awaitable<pv::Result<std::string, std::string>> transcribe_prepared_audio(
    PreparedAudio audio, const api::transcription::TranscriptionClient& client,
    std::function<void(uint64_t, uint64_t)> on_piece) {
  // An error is returned only for an unreadable file or a failed whole-file request. A cut file
  // yields text even when every piece fails; it then holds nothing but markers.
  if (audio.error) co_return pv::Err(*audio.error);
  // A copy, so that all the pieces of one file go out with the same settings even though the
  // coroutine suspends between them.
  const config::SpeachesConfig speakes = config::CONFIG().speakes;
  if (audio.pieces.empty()) {
    err(fmt::format("📦 Fichier petit, envoi direct (taille: {} bytes)", audio.whole.size()));
    pv::Bytes all = pv::Bytes::from_vector(std::move(audio.whole));
    co_return co_await api::transcription::transcribe_audio(std::move(all), client, speakes);
  }
  // The count announced, printed and reported is that of the pieces really
  // sent: WAV and MP3 pieces are cut on frames, so there can be one more than
  // the file's size divided by the piece size.
  const uint64_t count = audio.pieces.size();
  err(fmt::format("📦 Fichier volumineux, division en {} chunks", count));
  std::string text;
  for (uint64_t i = 0; i < count; ++i) {
    AudioPiece& p = audio.pieces[i];
    err(fmt::format("🎤 Transcription chunk {}/{} (bytes {}-{})...", i + 1, count, p.start, p.end));
    // The bytes are moved out, so `p.bytes` is spent after this line.
    pv::Bytes piece = pv::Bytes::from_vector(std::move(p.bytes));
    auto r = co_await api::transcription::transcribe_audio(std::move(piece), client, speakes);
    // The separator goes in only once there is text. Three pieces of which the second fails give
    // "a", the marker for 2/3 and "c" on three lines; an empty first piece leaves no leading line
    // break.
    if (!text.empty()) text += "\n";
    if (r) {
      err(fmt::format("✅ Chunk {}/{} transcrit ({} caractères)", i + 1, count, r.value().size()));
      text += r.value();
    } else {
      err(fmt::format("❌ Erreur chunk {}/{}: {}", i + 1, count, r.error()));
      // The reason for the failure stays in the log; the text only tells which piece is absent.
      text += fmt::format("[Erreur transcription chunk {}/{} : non transcrit]", i + 1, count);
    }
    // Failed pieces are reported too, with `i` running from 0 to count - 1, so progress reaches
    // the last piece. An empty function is accepted, and a file sent whole makes no call.
    if (on_piece) on_piece(i, count);
  }
  err(fmt::format("✅ Transcription complète: {} caractères au total", text.size()));
  co_return text;
}

boost::asio::awaitable<pv::Result<std::string, std::string>> transcribe_audio_file(
    fs::path path, const api::transcription::TranscriptionClient& client,
    std::function<void(uint64_t, uint64_t)> on_piece) {
  // The path is captured by value, so the job on the worker does not depend on this coroutine's
  // frame. `client`, however, is a reference used after the wait, so the caller must keep it alive
  // until the text is returned.
  auto job = [path] { return prepare_audio(path); };
  PreparedAudio audio = co_await on_worker(std::move(job));
  auto text = co_await transcribe_prepared_audio(std::move(audio), client, std::move(on_piece));
  co_return text;
}

// Runs detached and can outlive the import that started it, so its parameters are taken by value.
// It reports through its own StateHandle and not through an EffectContext, whose pending list
// belongs to a run that may be over by then.
boost::asio::awaitable<void> transcribe_audio_file_task(PreparedAudio audio, std::string name, StateHandle state,
                                                        uint64_t id) {
  api::transcription::TranscriptionClient client = api::transcription::new_transcription_client();
  std::function<void(uint64_t, uint64_t)> report = [state, id](uint64_t i, uint64_t n) {
    actions::dispatch_action(state, a::AudioChunkTranscribed{id, i, n});
  };
  auto r = co_await transcribe_prepared_audio(std::move(audio), client, std::move(report));
  if (r) {
    out(fmt::format("✅ Transcription audio complétée: {} ({} caractères)", name, r.value().size()));
    actions::dispatch_action(state, a::AudioFileTranscribed{"[transcrit du fichier audio : " + name + "]\n" +
                                                                r.value() + "\n>>>>>>> fin transcription audio",
                                                            id});
  } else {
    err(fmt::format("❌ Erreur transcription audio {}: {}", name, r.error()));
    // A failure is sent as AudioFileTranscribed as well, with the error as its text, so the
    // transcription announced under `id` gets a closing action on both branches.
    actions::dispatch_action(
        state,
        a::AudioFileTranscribed{"[Erreur] Impossible de transcrire le fichier audio " + name + ": " + r.error(), id});
  }
}

// Imports run one after the other in the order they were asked for, so files
// dropped one by one reach the panel in their drop order.
pv::runtime::Mutex<int>& import_lock() {
  // One lock for the whole process, built on first use. The int it guards is not read; only
  // holding the lock matters.
  static pv::runtime::Mutex<int> lock(0);
  return lock;
}

boost::asio::awaitable<void> process_files(std::vector<fs::path> paths, EffectContext& ctx) {
  // Held until the coroutine ends, so this import completes FilesImported before the next one
  // starts. The detached audio tasks are outside the lock and can finish in another order.
  auto turn = co_await import_lock().lock();
  out(fmt::format("📂 Import de {} fichier(s)", paths.size()));
  // Each image or document adds exactly one entry, in path order and also when it fails. Audio
  // files add none, since they announce themselves, so an import of audio alone ends with an empty
  // list.
  std::vector<core::Transcription> entries;
  for (const auto& path : paths) {
    std::string name = last_component_or(path, "unknown");
    out("📄 Traitement: " + name);
    switch (kind_of(path)) {
      case FileKind::Audio: {
        out("🎵 Fichier audio détecté: " + name);
        // The number is read and advanced in one write: with 7 stored, this file gets 7 and 8 is
        // left for the next.
        uint64_t id = ctx.state().write([](core::CoreState& s) { return s.next_transcription_id++; });
        // The file is read and cut here, so that the count announced is the
        // number of pieces its task sends.
        auto job = [path] { return prepare_audio(path); };
        PreparedAudio audio = co_await on_worker(std::move(job));
        // Completed before the task is spawned, so that progress and text carrying this id come
        // after the announcement. The count must also be read before `audio` is moved into the
        // task. An unreadable file is announced with a count of 1, and its task then reports the
        // error.
        ctx.complete(a::AudioFileTranscriptionStarted{name, id, audio.count()});
        boost::asio::co_spawn(ctx.state().executor(),
                              transcribe_audio_file_task(std::move(audio), name, ctx.state(), id),
                              boost::asio::detached);
        break;
      }
      case FileKind::Image: {
        auto job = [path] { return api::llm::load_image_attachment(path); };
        auto img = co_await on_worker(std::move(job));
        if (img) {
          out(fmt::format("🖼️  Image encodée: {} ({}, {} bytes base64)", name, img->mime_type, img->data.size()));
          entries.push_back(core::Transcription::new_image(name, img->mime_type, img->data));
        } else {
          err(fmt::format("❌ Erreur encodage image {}: {}", name, img.error()));
          // The error takes the image's place in the list, and the loop goes on to the next path.
          entries.push_back(
              core::Transcription::new_error(fmt::format("Impossible d'encoder l'image {}: {}", name, img.error())));
        }
        break;
      }
      case FileKind::Document: {
        auto extracted = co_await file_extraction::extract_text_from_file(path);
        // Kept because it decides the outcome if OCR fails too: a failed extraction then gives an
        // error entry with both reasons, while a blank one gives an ordinary file entry with a
        // placeholder text.
        bool failed = !extracted.has_value();
        if (!failed && !blank(extracted.value())) {
          err(fmt::format("✅ Texte extrait de {} ({} caractères)", name, extracted.value().size()));
          entries.push_back(core::Transcription::new_file(name, extracted.value()));
          // Leaves the switch, not the loop: OCR is skipped and the next path follows.
          break;
        }
        // error() is read only on a failed result; blank text is a success and has no error to
        // show.
        std::string extraction_error = failed ? extracted.error().display() : std::string();
        if (failed)
          err(fmt::format("⚠️  Extraction échouée pour {}: {}, tentative OCR...", name, extraction_error));
        else
          err(fmt::format("📄 Texte vide extrait de {}, tentative OCR...", name));
        auto ocr = co_await api::ocr::ocr_extract(path.string());
        if (!ocr) {
          std::string e = ocr.error().display();
          if (failed) {
            err(fmt::format("❌ OCR également échoué pour {}: {}", name, e));
            err("   Détails erreur OCR: " + ocr.error().debug());
            entries.push_back(core::Transcription::new_error(fmt::format(
                "Impossible d'extraire le texte de {} (extraction: {}, OCR: {})", name, extraction_error, e)));
          } else {
            err(fmt::format("❌ Erreur OCR pour {}: {}", name, e));
            err("   Détails erreur OCR: " + ocr.error().debug());
            entries.push_back(
                core::Transcription::new_file(name, "[fichier : texte non extrait, erreur OCR: " + e + "]"));
          }
        } else if (!blank(ocr.value())) {
          err(fmt::format("✅ OCR réussi pour {} ({} caractères)", name, ocr.value().size()));
          entries.push_back(core::Transcription::new_file(name, ocr.value()));
        } else {
          err("❌ OCR n'a pas pu extraire de texte de " + name);
          entries.push_back(core::Transcription::new_file(name, "[fichier : texte non extrait]"));
        }
        break;
      }
    }
  }
  ctx.complete(a::FilesImported{std::move(entries)});
}

// The result completes this effect in its own run: what the reducer asks for
// in return joins this run's list and runs before the effects still pending.
boost::asio::awaitable<void> fetch_url(std::string url, uint64_t index, EffectContext& ctx) {
  err(fmt::format("🌐 Téléchargement de l'URL pour transcription {} : {}", index, url));
  // Only the suffix test uses the lower-cased copy; the request keeps the address as given.
  // "A.MP3" counts as audio, while "a.mp3?x=1" does not end in the suffix and is fetched as a
  // page.
  std::string lower = url;
  // tolower is undefined for negative values other than EOF, and bytes above 127 can be negative
  // as plain char, hence the cast.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](const char* suffix) {
    size_t n = std::strlen(suffix);
    // The length is tested first: for an address of 3 characters and a suffix of 4, the
    // subtraction would wrap and compare would throw.
    return lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0;
  };
  if (!ends(".wav") && !ends(".mp3")) {
    auto page = co_await web_fetch::fetch_url_text(url);
    // A failed fetch travels inside `page`, so the reducer gets an answer for this index in that
    // case too.
    ctx.complete(a::WebContentFetched{std::move(page), url, index});
    co_return;
  }
  err("🎵 URL audio détectée : " + url);
  // Each return below follows exactly one call of `done`, so a new early exit must call it as
  // well. The captured references point to this coroutine's parameters and hold across its waits.
  auto done = [&](pv::Result<std::string, std::string> r) {
    ctx.complete(a::WebContentFetched{std::move(r), url, index});
  };
  pv::http::ClientOptions options;
  options.timeout = pv::http::timeout_of_seconds(config::CONFIG().web_fetch.timeout_secs);
  options.user_agent = "Parlevox/1.0";
  auto client = pv::http::Client::build(options);
  if (!client) {
    done(pv::Err("Erreur client HTTP: " + client.error().display()));
    co_return;
  }
  pv::http::Request req = pv::http::Request::get(url);
  // The download is bounded like an attached file: an unbounded body from an
  // outside address is held whole in memory, so a fast or endless answer
  // within the time limit could exhaust it.
  req.max_body_bytes = kMaxAudioDownload;
  auto resp = co_await client->send(std::move(req));
  if (!resp) {
    done(pv::Err("Erreur téléchargement: " + resp.error().display()));
    co_return;
  }
  // Other success codes are refused too, for example an empty 204 or a partial 206.
  if (resp->status() != 200) {
    done(pv::Err("Code HTTP: " + resp->status_display()));
    co_return;
  }
  // Two signs of an oversized file: a declared length above the limit, or, when none was declared,
  // a body that broke off with at least the limit already received. A complete file of exactly
  // 104857600 bytes passes. A body error below the limit is not taken as a matter of size.
  if (auto len = resp->content_length();
      (len && *len > kMaxAudioDownload) || (resp->body_error() && resp->raw_body().size() >= kMaxAudioDownload)) {
    err("❌ Fichier audio trop volumineux (limite : 100 Mo)");
    done(pv::Err(std::string("Fichier audio trop volumineux (limite : 100 Mo)")));
    co_return;
  }
  auto bytes = resp->bytes();
  if (!bytes) {
    done(pv::Err("Erreur lecture des bytes : " + bytes.error().display()));
    co_return;
  }
  err(fmt::format("✅ Fichier audio téléchargé ({} bytes)", bytes->size()));
  // A private file (exclusive create in a directory of our own), removed on every path.
  std::string ext = ends(".mp3") ? "mp3" : "wav";
  // The extension has a use: prepare_audio gives the file name to audio_kind_of, and the answer
  // goes to split_audio when the file is large.
  std::string name = "parlevox_audio_" + std::to_string(web_fetch::unix_millis_now()) + "." + ext;
  pv::Bytes downloaded = std::move(bytes).value();
  // The job holds its own `downloaded`, so the view it writes from stays valid while it runs on
  // the worker.
  auto write = [name, downloaded] { return web_fetch::PrivateTempFile::create(name, downloaded.view()); };
  auto tmp_file = co_await on_worker(std::move(write));
  if (!tmp_file) {
    done(pv::Err("Erreur écriture fichier temporaire: " + tmp_file.error()));
    co_return;
  }
  fs::path tmp = tmp_file->path();
  api::transcription::TranscriptionClient tclient = api::transcription::new_transcription_client();
  // The audio is read back from this path, so the file may be removed only after this wait. No
  // piece reports are asked for: WebContentFetched carries just the final result.
  auto text = co_await transcribe_audio_file(tmp, tclient, nullptr);
  tmp_file->remove();
  if (text) {
    err(fmt::format("✅ Transcription audio URL complétée ({} caractères)", text.value().size()));
    done("[transcrit du fichier audio : " + url + "]\n" + text.value() + "\n>>>>>>> fin transcription audio");
  } else {
    err("❌ Erreur transcription audio URL : " + text.error());
    done(pv::Err("Impossible de transcrire le fichier audio : " + text.error()));
  }
}

// Changes the state directly and completes no action, so no follow-up effects arise. A failed
// download is only logged and leaves the profile as it was.
boost::asio::awaitable<void> fetch_profile_url(std::string url, EffectContext& ctx) {
  err("🌐 Téléchargement de l'URL pour le profil : " + url);
  auto page = co_await web_fetch::fetch_url_text(url);
  if (!page) {
    err("❌ Erreur téléchargement URL profil : " + page.error());
    co_return;
  }
  err(fmt::format("✅ URL du profil téléchargée : {} caractères", page.value().size()));
  // The page joins the profile only while that profile is the one that named
  // it: a profile loaded meanwhile starts a list of its own, and another
  // profile's page would reach the model as part of this one.
  ctx.state().write([&](core::CoreState& s) {
    if (s.profile_text && s.profile_url_contents.count(url))
      *s.profile_text += "\n\n--- Contenu Web ---\nSource: " + url + "\n\n" + page.value();
  });
}

boost::asio::awaitable<void> list_audio_devices(std::optional<std::string> default_device, EffectContext& ctx) {
  // A device given by the caller wins over the configured one. An empty setting or the name
  // "Default Audio Device" means no choice, and the value stays unset.
  if (!default_device) {
    std::string configured = config::CONFIG().audio.default_device;
    if (!configured.empty() && configured != "Default Audio Device") default_device = configured;
  }
  auto job = [] { return audio::device::list_input_devices(); };
  auto listed = co_await on_worker(std::move(job));
  std::vector<std::string> devices;
  if (listed)
    devices = std::move(listed).value();
  else
    err("⚠️  Erreur lors de l'énumération des périphériques audio: " + listed.error().display());
  // Completed after a failed listing too, with an empty list and the default device still passed
  // on.
  ctx.complete(a::AudioDevicesListed{std::move(devices), std::move(default_device)});
}

void start_audio_capture_effect(EffectContext& ctx) {
  out("🎤 Démarrage capture audio...");
  // Copies the selection out of the state, so the capture starts after the read has returned.
  auto device = ctx.state().read([](const core::CoreState& s) { return s.selected_audio_device; });
  auto started = start_audio_capture(device);
  // Only a failure completes an action; a successful start adds nothing to the pending list.
  if (!started) {
    err("❌ " + started.error());
    ctx.complete(a::AudioCaptureFailed{started.error()});
  }
}

void stop_audio_capture_effect(EffectContext& ctx) {
  out("🛑 Arrêt capture audio...");
  auto outcome = stop_audio_capture();
  // A stop with no capture running completes no action, so the state stays unchanged.
  if (std::holds_alternative<NotRunning>(outcome)) return;
  if (auto* f = std::get_if<Failed>(&outcome)) {
    ctx.complete(a::AudioCaptureFailed{f->text});
    return;
  }
  // Relies on the two returns above: std::get throws for any alternative but Recorded. `wav`
  // refers into `outcome` until it is moved out at the end.
  auto& wav = std::get<Recorded>(outcome).wav;
  // The duration comes from the image's own format (always mono 16-bit at the
  // configured rate), not from the [audio] channels and sample width: those
  // describe the device, so a stereo setting would halve the duration and
  // refuse long enough recordings, and a width below 8 would divide by zero.
  double duration = wav_duration_seconds(wav);
  double min = config::CONFIG().audio.min_duration_seconds;
  out(fmt::format("📊 Durée audio: {:.2f}s (min: {:.2f}s)", duration, min));
  // The minimum itself is accepted: with 0.5 set, 0.5 s is kept and 0.4 s refused. The separate
  // test refuses an empty recording even with a minimum of 0.
  if (wav.empty() || min > duration) {
    out("⏭️  Audio trop court ou vide, ignoré");
    ctx.complete(a::AudioCaptureFailed{"Audio trop court ou vide"});
    return;
  }
  // Taken only after the recording is accepted, so a refused one uses up no id.
  uint64_t id = ctx.state().write([](core::CoreState& s) { return s.next_transcription_id++; });
  ctx.complete(a::RecordingCaptured{std::move(wav), id});
}

}  // namespace parlevox::bridge::effects
