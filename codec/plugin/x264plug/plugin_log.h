// The plug-in's log helpers: one logger per plug-in, fed by
// SetVideoCodecLog; codec objects hold a reference to it.
#pragma once

#include "codec/codec_logger.h"

namespace x264plug {

codec::CodecLogger& plugin_log();

}  // namespace x264plug
