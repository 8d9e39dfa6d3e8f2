// "CodecConfig.ini" beside the host program, section "CodecConfig": the
// decoder and encoder choice of the video pipeline. Read afresh on every
// call (not cached). Thread-safe.
#pragma once

#include <string>

namespace avcore {

// "DecoderType": -1 when the file is missing (a warning is logged), 0 when
// the value is empty, else the value, 0 or 1 (anything else gives 0 and an
// error line). `programDir` is the host program's directory; the overload
// without it uses the running program's.
int ReadDecoderType(const std::string& programDir);
int ReadDecoderType();

// "EncoderType": as ReadDecoderType, with values 0 to 9.
int ReadEncoderType(const std::string& programDir);
int ReadEncoderType();

// The directory of the running program, without a trailing "/"; empty
// when it cannot be found.
std::string ProgramDirectory();

}  // namespace avcore
