// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/boardpaint/board_gl.h"

#include "avcore/tracelog/trace_log.h"

namespace boardpaint {

namespace {

const char* kVertexShader = R"(
attribute vec4 vPosition;
attribute vec2 a_texCoord;
varying vec2 tc;
void main() {
  gl_Position = vPosition;
  tc = a_texCoord;
}
)";

const char* kFragmentShader = R"(
varying vec2 tc;
uniform sampler2D SamplerDwnRGB;
uniform sampler2D SamplerUpRGB;
vec4 layer(sampler2D s) {
  vec4 t = texture2D(s, tc);
  vec4 c = vec4(t.b, t.g, t.r, t.a);
  if (c.a > 0.0) c.rgb = c.rgb / c.a;
  return c;
}
void main() {
  vec4 dwnRgb = layer(SamplerDwnRGB);
  vec4 upRgb = layer(SamplerUpRGB);
  gl_FragColor = mix(dwnRgb, upRgb, upRgb.a);
}
)";

// Texture row 0 (the layer's first row) is the top of the picture.
const GLfloat kVertices[] = {-1, -1, 1, -1, -1, 1, 1, 1};
const GLfloat kTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};

void check_gl_error(const char* op, int line) {
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) LogError("error::after %s(), in line %d, glError (0x%x)", op, line, error);
}

}  // namespace

std::unique_ptr<BoardGl> BoardGl::create(uint64_t window) {
  std::unique_ptr<BoardGl> gl(new BoardGl);
  gl->surface_ = glx::GlxSurface::create(window, "[ZRWhiteBoardRender]");
  if (!gl->surface_) return nullptr;
  return gl;
}

BoardGl::~BoardGl() = default;

bool BoardGl::init_gl() {
  program_ = glx::build_program(kVertexShader, kFragmentShader, "ZRWhiteBoardRender");
  if (program_ == 0) {
    LogError("[ZRWhiteBoardRender] : gl_initialize buildProgram Failed");
    return false;
  }
  glUseProgram(program_);
  glGenTextures(2, textures_);
  static const char* const kSamplers[2] = {"SamplerDwnRGB", "SamplerUpRGB"};
  for (int i = 0; i < 2; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glUniform1i(glGetUniformLocation(program_, kSamplers[i]), i);
  }
  check_gl_error("glTexParameteri", __LINE__);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kVertices);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexCoords);
  glEnableVertexAttribArray(1);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  LogMessage("[ZRWhiteBoardRender]: GL_Initialize Exit. GenText RGB(%u %u).", textures_[0], textures_[1]);
  return true;
}

void BoardGl::release_gl() {
  if (surface_->is_current()) {
    if (textures_[0] != 0) glDeleteTextures(2, textures_);
    if (program_ != 0) glDeleteProgram(program_);
  }
  textures_[0] = textures_[1] = 0;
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
  glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
  if (sizes_[which][0] == width && sizes_[which][1] == height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    sizes_[which][0] = width;
    sizes_[which][1] = height;
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  check_gl_error("glTexImage2D", __LINE__);
}

void BoardGl::draw() {
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, textures_[0]);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, textures_[1]);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  check_gl_error("glDrawArrays", __LINE__);
}

}  // namespace boardpaint
