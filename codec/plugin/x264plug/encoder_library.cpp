/*
 * Fills tables of x264 and x265 function pointers from libraries loaded at run time. Each bind
 * function looks its exports up into a local table and copies that to the caller after the last
 * lookup has succeeded, so a failed bind leaves the caller's table as it was.
 */
#include "encoder_library.h"

#include <string>

#include "platform/module.h"

namespace x264plug {
namespace {

// Fn is deduced from the slot, so the table's declaration alone fixes the signature an export is
// called with.
template <typename Fn>
bool bind(const plat::Module& module, Fn& slot, const std::string& name) {
  slot = module.function<Fn>(name.c_str());
  return slot != nullptr;
}

}  // namespace

BindResult bind_x264(X264Functions& f) {
  plat::Error error;
  plat::Module module = plat::Module::load("libx264-144.dll", error);
  if (!module.loaded()) return BindResult::library_missing;
  X264Functions bound;
  // The open function carries the header's build number: X264_BUILD 164 asks for
  // "x264_encoder_open_164". A library of another build ends in export_missing before its
  // different structures can be used. The && chain stops at the first missing name.
  bool ok = bind(module, bound.encoder_open, "x264_encoder_open_" + std::to_string(X264_BUILD)) &&
            bind(module, bound.encoder_close, "x264_encoder_close") &&
            bind(module, bound.picture_alloc, "x264_picture_alloc") &&
            bind(module, bound.picture_clean, "x264_picture_clean") &&
            bind(module, bound.param_default, "x264_param_default") &&
            bind(module, bound.param_default_preset, "x264_param_default_preset") &&
            bind(module, bound.encoder_encode, "x264_encoder_encode");
  if (!ok) return BindResult::export_missing;
  f = bound;
  return BindResult::ok;
}

BindResult bind_x265(X265Functions& f) {
  plat::Error error;
  plat::Module module = plat::Module::load("libx265.dll", error);
  if (!module.loaded()) return BindResult::library_missing;
  X265Functions bound;
  bool ok = bind(module, bound.encoder_open, "x265_encoder_open_" + std::to_string(X265_BUILD)) &&
            bind(module, bound.encoder_close, "x265_encoder_close") &&
            bind(module, bound.param_alloc, "x265_param_alloc") &&
            bind(module, bound.param_free, "x265_param_free") &&
            bind(module, bound.param_default, "x265_param_default") &&
            bind(module, bound.param_default_preset, "x265_param_default_preset") &&
            bind(module, bound.picture_alloc, "x265_picture_alloc") &&
            bind(module, bound.picture_init, "x265_picture_init") &&
            bind(module, bound.encoder_encode, "x265_encoder_encode") &&
            bind(module, bound.picture_free, "x265_picture_free");
  if (!ok) return BindResult::export_missing;
  f = bound;
  return BindResult::ok;
}

}  // namespace x264plug
