/*
 * Turns the two audio error types into the French text shown to the user. Each display visits its
 * variant with a local function object, and the text of a wrapped device error is nested inside
 * that of the capture error.
 */
#include "audio/error.h"

namespace parlevox::audio {

std::string AudioDeviceError::display() const {
  struct V {
    std::string operator()(const NoInputDevice&) const { return "Aucun périphérique d'entrée audio disponible"; }
    std::string operator()(const NoDefaultInputDevice&) const {
      return "Impossible d'accéder au périphérique d'entrée par défaut";
    }
    std::string operator()(const UnsupportedConfig& e) const { return "Configuration audio non supportée: " + e.text; }
    std::string operator()(const Backend& e) const { return "Erreur " + e.host + ": " + e.text; }
    std::string operator()(const Enumeration& e) const {
      return "Erreur lors de l'énumération des périphériques: " + e.text;
    }
  };
  // The visitor needs an overload for every alternative, so a kind added to the variant does not
  // compile until it has a text here.
  return std::visit(V{}, kind_);
}

std::string AudioError::display() const {
  struct V {
    // Prefixes add up: a missing default device reads "Erreur périphérique audio: Impossible
    // d'accéder au périphérique d'entrée par défaut".
    std::string operator()(const Device& e) const { return "Erreur périphérique audio: " + e.error.display(); }
    std::string operator()(const StreamBuild& e) const { return "Erreur construction du stream: " + e.text; }
    std::string operator()(const StreamPlay& e) const { return "Erreur démarrage du stream: " + e.text; }
    std::string operator()(const UnsupportedSampleFormat& e) const {
      return "Format d'échantillon non supporté: " + std::string(pv::audio::sample_format_name(e.format));
    }
    std::string operator()(const AlreadyCapturing&) const { return "Une capture est déjà en cours"; }
    std::string operator()(const NotCapturing&) const { return "Aucune capture en cours"; }
  };
  return std::visit(V{}, kind_);
}

}  // namespace parlevox::audio
