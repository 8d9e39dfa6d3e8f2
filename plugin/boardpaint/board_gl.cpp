// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/boardpaint/board_gl.h"

#include <string>

#include "avcore/tracelog/trace_log.h"
#include "plugin/glx/layer_quad.h"

namespace boardpaint {

namespace {

// The up layer over the down layer by its alpha.
const std::string kFragmentShader = std::string(R"(
varying vec2 tc;
uniform sampler2D SamplerDwnRGB;
uniform sampler2D SamplerUpRGB;
)") + glx::kLayerSampleGlsl + R"(
void main() {
  vec4 dwnRgb = layer(SamplerDwnRGB);
  vec4 upRgb = layer(SamplerUpRGB);
  gl_FragColor = mix(dwnRgb, upRgb, upRgb.a);
}
)";

}  // namespace

std::unique_ptr<BoardGl> BoardGl::create(uint64_t window) {
  std::unique_ptr<BoardGl> gl(new BoardGl);
  gl->surface_ = glx::GlxSurface::create(window, "[ZRWhiteBoardRender]");
  if (!gl->surface_) return nullptr;
  return gl;
}

BoardGl::~BoardGl() = default;

bool BoardGl::init_gl() {
  program_ = glx::build_program(glx::kQuadVertexShader, kFragmentShader.c_str(), "ZRWhiteBoardRender");
  if (program_ == 0) {
    LogError("[ZRWhiteBoardRender] : gl_initialize buildProgram Failed");
    return false;
  }
  // The sampler uniforms set in the loop belong to the program in use, so it must be bound first.
  glUseProgram(program_);
  glGenTextures(2, textures_);
  static const char* const kSamplers[2] = {"SamplerDwnRGB", "SamplerUpRGB"};
  for (int i = 0; i < 2; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glx::set_layer_texture_parameters();
    // Sampler i reads texture unit i, and upload_layer and draw bind textures_[i] to that same
    // unit.
    glUniform1i(glGetUniformLocation(program_, kSamplers[i]), i);
  }
  glx::check_gl_error("glTexParameteri", __LINE__);
  glx::bind_quad_attributes();
  // The mixed colour is blended over what clear_view left, so the background shows where both
  // layers are transparent.
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_BLEND);
  // glClear ignores the viewport but obeys the scissor, which is what confines clear_view to its
  // rectangle.
  glEnable(GL_SCISSOR_TEST);
  LogMessage("[ZRWhiteBoardRender]: GL_Initialize Exit. GenText RGB(%u %u).", textures_[0], textures_[1]);
  return true;
}

void BoardGl::release_gl() {
  // GL names are deleted in the current context; without it they are just forgotten below.
  if (surface_->is_current()) {
    if (textures_[0] != 0) glDeleteTextures(2, textures_);
    if (program_ != 0) glDeleteProgram(program_);
  }
  textures_[0] = textures_[1] = 0;
  // With the sizes at zero the next upload_layer allocates storage instead of updating a texture
  // that is gone.
  for (auto& size : sizes_) size[0] = size[1] = 0;
  program_ = 0;
  surface_->done_current();
}

void BoardGl::clear_view(int x, int y, int width, int height, float r, float g, float b, float a) {
  glViewport(x, y, width, height);
  glScissor(x, y, width, height);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void BoardGl::viewport(int x, int y, int width, int height) { glViewport(x, y, width, height); }

void BoardGl::upload_layer(int which, const uint8_t* pixels, int stride, int width, int height) {
  glActiveTexture(GL_TEXTURE0 + which);
  glBindTexture(GL_TEXTURE_2D, textures_[which]);
  // The row length counts pixels of 4 bytes: a stride of 7680 bytes is 1920 pixels, even when
  // fewer are uploaded per row.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
  // Storage is allocated again just when the size changes; glTexSubImage2D needs storage that
  // already exists.
  if (sizes_[which][0] == width && sizes_[which][1] == height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    sizes_[which][0] = width;
    sizes_[which][1] = height;
  }
  // The row length is context state and would skew later uploads of tightly packed rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glx::check_gl_error("glTexImage2D", __LINE__);
}

void BoardGl::draw() {
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, textures_[0]);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, textures_[1]);
  glx::draw_quad();
}

}  // namespace boardpaint
