// Helpers the player's windows and its core share: the volume of this
// process's own audio, time texts, the meeting id of a conference address,
// texts for logging and the application style sheet.
#pragma once

#include <QString>
#include <QtGlobal>
#include <string>

namespace Utils {

// The default output's volume, 0..100, or -1 when it cannot be read.
int get_audio_volume_level();
// Sets the volume of this process's own playback (is_render) or recording
// streams to `level` (clamped to 0..100); other programs and the device's
// own volume stay as they are. False when the sound server cannot be asked.
bool set_audio_volume_level(int level, bool is_render);

// "hh:mm:ss"; hours take as many digits as they need.
QString secs_to_time_str(qint64 secs);
// The inverse; unreadable or missing parts count 0.
qint64 time_str_to_secs(const QString& text);
// The meeting id of a recording address "version/host:port/meeting": all
// after the second "/"; "unknown" when there is none.
QString parse_param(const QString& url);
// The text in the locale's 8-bit codec (UTF-8 after start-up).
std::string to_std_string(const QString& text);

}  // namespace Utils

// The application style sheet from the resources; empty when missing.
QString load_skin_style_sheet();
