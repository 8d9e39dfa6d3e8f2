// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/winrender/video_gl.h"

#include "avcore/tracelog/trace_log.h"

namespace winrender {

namespace {

// With `mirror` at 1 the texture coordinates pass unchanged; any other value flips the picture
// left to right, before the vertex positions turn it.
const char* kVertexShader = R"(
attribute vec4 vPosition;
attribute vec2 a_texCoord;
uniform int mirror;
varying vec2 tc;
void main() {
  gl_Position = vPosition;
  if (mirror == 1)
    tc = a_texCoord;
  else
    tc = vec2(1.0 - a_texCoord.x, a_texCoord.y);
}
)";

// Turns the three planes into RGB. With both chroma samples at 0.5, a luma of 0.0625 gives black
// and one near 0.92 gives white. The picture path needs isMouse at 0, which draw() sets each time.
const char* kFragmentShader = R"(
varying vec2 tc;
uniform sampler2D SamplerY;
uniform sampler2D SamplerU;
uniform sampler2D SamplerV;
uniform sampler2D SamplerM;
uniform sampler2D SamplerMouse;
uniform float isMouse;
void main() {
  if (isMouse != 0.0) {
    gl_FragColor = texture2D(SamplerMouse, tc);
    return;
  }
  float y = 1.16438355 * (texture2D(SamplerY, tc).r - 0.0625);
  float u = texture2D(SamplerU, tc).r - 0.5;
  float v = texture2D(SamplerV, tc).r - 0.5;
  gl_FragColor = vec4(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u, 1.0);
}
)";

// Vertex positions (triangle strip) by orientation; the texture
// coordinates are always (0,1) (1,1) (0,0) (1,0).
const GLfloat* vertices_for(int orientation) {
  // Static, because GL is given the address and reads the values only at the draw call. For 90 the
  // texture's (0,1) corner moves from bottom left to bottom right, a quarter turn
  // counter-clockwise; 270 turns the other way.
  static const GLfloat k0[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  static const GLfloat k90[] = {1, -1, 1, 1, -1, -1, -1, 1};
  static const GLfloat k180[] = {1, 1, -1, 1, 1, -1, -1, -1};
  static const GLfloat k270[] = {-1, 1, -1, -1, 1, 1, 1, -1};
  switch (orientation) {
    case 90: return k90;
    case 180: return k180;
    case 270: return k270;
    // Any other orientation is drawn unturned.
    default: return k0;
  }
}
// The first row uploaded lies at t = 0, so t is 0 at the top vertices of the unturned picture and
// 1 at the bottom ones.
const GLfloat kTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};

}  // namespace

std::unique_ptr<VideoGl> VideoGl::create(uint64_t window, int mirror_off) {
  std::unique_ptr<VideoGl> gl = open(window, mirror_off);
  // When set_up() fails, the half-made object is destroyed on return.
  if (!gl || !gl->set_up()) return nullptr;
  return gl;
}

std::unique_ptr<VideoGl> VideoGl::open(uint64_t window, int mirror_off) {
  std::unique_ptr<VideoGl> gl(new VideoGl);
  gl->surface_ = glx::GlxSurface::open(window, "[ZRWinVideoRender]");
  if (!gl->surface_) return nullptr;
  gl->mirror_off_ = mirror_off;
  return gl;
}

bool VideoGl::set_up() {
  return surface_->set_up_gl([this] {
    program_ = glx::build_program(kVertexShader, kFragmentShader, "[ZRWinVideoRender:");
    if (program_ == 0) {
      LogError("[ZRWinVideoRender] : gl_initialize buildProgram Failed");
      LogError("[ZRWinVideoRender] : Create gl_initialize Failed.");
      return false;
    }
    // glUniform calls act on the program in use, so this comes before `mirror` is set. That value
    // is set only here and holds for every later draw.
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "mirror"), mirror_off_);
    sampler_[0] = glGetUniformLocation(program_, "SamplerY");
    sampler_[1] = glGetUniformLocation(program_, "SamplerU");
    sampler_[2] = glGetUniformLocation(program_, "SamplerV");
    is_mouse_ = glGetUniformLocation(program_, "isMouse");
    glGenTextures(3, textures_);
    return true;
  });
}

void VideoGl::draw(const I420Picture& picture, const Viewport& viewport, int orientation) {
  // Cleared first: if the frame cannot begin, show_again() must not take the previous picture as
  // drawn.
  drawn_ = Drawn{};
  if (!surface_->begin_frame()) return;
  glViewport(viewport.x, viewport.y, viewport.width, viewport.height);
  int w = picture.width, h = picture.height;
  const uint8_t* planes[3] = {picture.y(), picture.u(), picture.v()};
  // Chroma has half the width and half the height: 640x480 luma comes with two planes of 320x240.
  int widths[3] = {w, w / 2, w / 2};
  int heights[3] = {h, h / 2, h / 2};
  // Rows of the chroma planes are not 4-byte aligned for most widths.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Texture storage is made anew only when the picture's size changes; otherwise the planes
  // overwrite what is there.
  bool resize = w != texture_width_ || h != texture_height_;
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    if (resize) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, widths[i], heights[i], 0, GL_LUMINANCE,
                   GL_UNSIGNED_BYTE, planes[i]);
      // The default minifying filter expects mipmaps, and without them the texture would be
      // incomplete.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[i], heights[i], GL_LUMINANCE,
                      GL_UNSIGNED_BYTE, planes[i]);
    }
    // A sampler uniform holds the number of a texture unit, not a texture's name.
    glUniform1i(sampler_[i], i);
  }
  // Stored after the loop, so all three planes follow the same `resize` decision.
  texture_width_ = w;
  texture_height_ = h;

  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glClearColor(0, 0, 0, 0);
  // Clearing ignores the viewport, so the bars around a fitted picture turn black too.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // Two floats a vertex; GL fills in z = 0 and w = 1.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, vertices_for(orientation));
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexCoords);
  glEnableVertexAttribArray(1);
  glUniform1f(is_mouse_, 0.0f);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  surface_->present();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Recorded only after presenting. The address serves for comparison and does not keep the
  // picture alive.
  drawn_ = Drawn{&picture, viewport, orientation};
}

// Returns false on any change of picture, viewport or orientation, and the caller then needs
// draw().
bool VideoGl::show_again(const I420Picture& picture, const Viewport& viewport, int orientation) {
  // A picture drawn last is compared by address: it cannot have been freed
  // and another made in its place without a draw of that other one since.
  if (drawn_.picture != &picture || drawn_.viewport != viewport || drawn_.orientation != orientation) return false;
  return surface_->present_again();
}

}  // namespace winrender
