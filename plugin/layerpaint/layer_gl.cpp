// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/layerpaint/layer_gl.h"

#include <string>

#include "avcore/tracelog/trace_log.h"
#include "plugin/glx/layer_quad.h"

namespace layerpaint {

namespace {

const char* kTag = "[ZRVirtualLayerRender]";

// Layers hold premultiplied BGRA bytes; straight RGBA comes out of `layer`.
const std::string kFragmentShader = std::string(R"(
varying vec2 tc;
)") + glx::kLayerSampleGlsl + R"(
uniform sampler2D SamplerY;
uniform sampler2D SamplerU;
uniform sampler2D SamplerV;
uniform sampler2D SamplerDwnRGB;
uniform sampler2D SamplerUpRGB;
uniform int ColorSpace;
void main() {
  if (ColorSpace == 0) {
    float y = 1.16438355 * (texture2D(SamplerY, tc).r - 0.0625);
    float u = texture2D(SamplerU, tc).r - 0.5;
    float v = texture2D(SamplerV, tc).r - 0.5;
    gl_FragColor = vec4(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u, 1.0);
  } else if (ColorSpace == 1) {
    gl_FragColor = layer(SamplerDwnRGB);
  } else if (ColorSpace == 2) {
    vec4 d = layer(SamplerDwnRGB);
    vec4 p = layer(SamplerUpRGB);
    gl_FragColor = d * (1.0 - p.a) + p * p.a;
  } else {
    discard;
  }
}
)";

}  // namespace

std::unique_ptr<LayerGl> LayerGl::create(uint64_t window) {
  std::unique_ptr<LayerGl> gl(new LayerGl);
  gl->surface_ = glx::GlxSurface::create(window, kTag);
  if (!gl->surface_) return nullptr;
  return gl;
}

LayerGl::~LayerGl() = default;

bool LayerGl::init_gl() {
  LogMessage("[ZRVirtualLayerRender]: GL_Initialize Entry.");
  program_ = glx::build_program(glx::kQuadVertexShader, kFragmentShader.c_str(), "ZRVirtualLayerRender");
  if (program_ == 0) {
    LogError("[ZRVirtualLayerRender] : gl_initialize buildProgram Failed");
    return false;
  }
  glUseProgram(program_);
  glGenTextures(5, textures_);
  static const char* const kSamplers[5] = {"SamplerY", "SamplerU", "SamplerV", "SamplerDwnRGB",
                                           "SamplerUpRGB"};
  for (int i = 0; i < 5; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glx::set_layer_texture_parameters();
    samplers_[i] = glGetUniformLocation(program_, kSamplers[i]);
    glUniform1i(samplers_[i], i);
  }
  glx::check_gl_error("glTexParameteri", __LINE__);
  color_space_ = glGetUniformLocation(program_, "ColorSpace");
  glx::bind_quad_attributes();
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  LogMessage("[ZRVirtualLayerRender]: GL_Initialize Exit. GenText YUV(%u %u %u) RGB(%u %u).",
             textures_[0], textures_[1], textures_[2], textures_[3], textures_[4]);
  return true;
}

void LayerGl::release_gl() {
  if (surface_->is_current()) {
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    if (textures_[0] != 0) glDeleteTextures(5, textures_);
    if (program_ != 0) glDeleteProgram(program_);
  }
  for (unsigned& t : textures_) t = 0;
  for (auto& size : sizes_) size[0] = size[1] = 0;
  program_ = 0;
  surface_->done_current();
}

void LayerGl::clear_window(int width, int height, float r, float g, float b, float a) {
  glViewport(0, 0, width, height);
  glScissor(0, 0, width, height);
  clear(r, g, b, a);
}

void LayerGl::clear(float r, float g, float b, float a) {
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void LayerGl::set_view(const EntryView& view) {
  glViewport(view.viewport.x, view.viewport.y, view.viewport.width, view.viewport.height);
  glScissor(view.scissor.x, view.scissor.y, view.scissor.width, view.scissor.height);
}

void LayerGl::upload_i420(const uint8_t* i420, int width, int height) {
  const uint8_t* planes[3] = {i420, i420 + size_t(width) * height,
                              i420 + size_t(width) * height * 5 / 4};
  const int widths[3] = {width, width / 2, width / 2};
  const int heights[3] = {height, height / 2, height / 2};
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (int i = 0; i < 3; ++i) {
    load(i, GL_LUMINANCE, widths[i], heights[i], planes[i]);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glx::check_gl_error("glTexImage2D", __LINE__);
}

void LayerGl::upload_layer(int which, const uint8_t* pixels, int stride, int x, int y, int width,
                           int height) {
  glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, x);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, y);
  load(3 + which, GL_RGBA, width, height, pixels);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glx::check_gl_error("glTexImage2D", __LINE__);
}

void LayerGl::load(int i, unsigned format, int width, int height, const void* pixels) {
  glActiveTexture(GL_TEXTURE0 + i);
  glBindTexture(GL_TEXTURE_2D, textures_[i]);
  // A texture is made at the data's size and only refilled while the size
  // stays: re-specifying it costs a reallocation per frame.
  if (sizes_[i][0] == width && sizes_[i][1] == height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
    sizes_[i][0] = width;
    sizes_[i][1] = height;
  }
}

void LayerGl::draw(ColorSpace space) {
  glUniform1i(color_space_, space);
  glx::draw_quad();
}

}  // namespace layerpaint
