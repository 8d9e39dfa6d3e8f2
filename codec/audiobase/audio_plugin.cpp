/*
 * Holds the log and the queue of gain-control records, each created on first use and shared by all
 * callers.
 */
#include "audio_plugin.h"

namespace audiocodec {

codec::CodecLogger& plugin_log() {
  static codec::CodecLogger log;
  return log;
}

SettingHandOver& plugin_settings() {
  static SettingHandOver settings;
  return settings;
}

void SettingHandOver::put(AgcDenoiseSetting* setting) {
  // Owned before the lock and the push, so an exception there frees the record.
  std::unique_ptr<AgcDenoiseSetting> owned(setting);
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(owned));
}

std::unique_ptr<AgcDenoiseSetting> SettingHandOver::take() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return nullptr;
  auto setting = std::move(pending_.front());
  pending_.pop_front();
  return setting;
}

}  // namespace audiocodec
