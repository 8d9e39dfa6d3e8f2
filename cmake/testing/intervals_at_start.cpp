// Built into a test copy of a program (replayer_scaled_program in
// cmake/Targets.cmake): the program's intervals run at
// REPLAYER_SCALED_PROGRAM_FACTOR from its start on, in every library of it.
#include "base/gmhelper/gm_interval.h"

namespace {

[[maybe_unused]] const bool kScaled = (gm::testing::set_interval_scale(REPLAYER_SCALED_PROGRAM_FACTOR), true);

}  // namespace
