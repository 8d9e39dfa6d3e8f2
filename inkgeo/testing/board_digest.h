// A text that names every live shape of a drawing manager's board (owner,
// geo id, geo type, source, geo status and bounds, and a curve's points in
// order, sorted by shape), so that two participants' boards compare as
// strings. Takes the manager's shape lock.
#pragma once

#include <string>

#include "inkgeo/engine/geometry_manager.h"

namespace inkgeo::testing {

std::string BoardDigest(InkGeometryManager& manager);

}  // namespace inkgeo::testing
