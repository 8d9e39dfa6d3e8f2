// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/layerpaint/layer_gl.h"

#include <algorithm>
#include <string>
#include <vector>

#include "avcore/tracelog/trace_log.h"
#include "plugin/glx/layer_quad.h"

namespace layerpaint {

namespace {

const char* kTag = "[ZRVirtualLayerRender]";

// Past this many rectangles, a refill or a layer draw takes the one
// rectangle around them: each is a call, and scattered ink could make
// thousands.
constexpr size_t kMostRects = 64;

// Layers hold premultiplied BGRA bytes; straight RGBA comes out of `layer`.
// One program per colour space, each built from this text with COLOR_SPACE
// defined: a program that branched on a uniform would make the software
// rasteriser run every branch (all five texture reads) for every fragment,
// and would keep every texture bound to each draw, so that refilling a layer
// after the video's draw waited for that draw or copied the layer aside.
const char* const kFragmentBody = R"(
uniform sampler2D SamplerY;
uniform sampler2D SamplerU;
uniform sampler2D SamplerV;
uniform sampler2D SamplerDwnRGB;
uniform sampler2D SamplerUpRGB;
void main() {
#if COLOR_SPACE == 0
  float y = 1.16438355 * (texture2D(SamplerY, tc).r - 0.0625);
  float u = texture2D(SamplerU, tc).r - 0.5;
  float v = texture2D(SamplerV, tc).r - 0.5;
  gl_FragColor = vec4(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u, 1.0);
#elif COLOR_SPACE == 1
  gl_FragColor = layer(SamplerDwnRGB);
#else
  vec4 d = layer(SamplerDwnRGB);
  vec4 p = layer(SamplerUpRGB);
  gl_FragColor = d * (1.0 - p.a) + p * p.a;
#endif
}
)";

std::string fragment_shader(ColorSpace space) {
  return "#define COLOR_SPACE " + std::to_string(int(space)) + "\nvarying vec2 tc;\n" + glx::kLayerSampleGlsl +
         kFragmentBody;
}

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
  for (int space = 0; space < kSpaces; ++space) {
    const std::string fragment = fragment_shader(ColorSpace(space));
    programs_[space] = glx::build_program(glx::kQuadVertexShader, fragment.c_str(), "ZRVirtualLayerRender");
    if (programs_[space] == 0) {
      LogError("[ZRVirtualLayerRender] : gl_initialize buildProgram Failed");
      return false;
    }
  }
  glGenTextures(5, textures_);
  static const char* const kSamplers[5] = {"SamplerY", "SamplerU", "SamplerV", "SamplerDwnRGB",
                                           "SamplerUpRGB"};
  for (int i = 0; i < 5; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glx::set_layer_texture_parameters();
  }
  // Texture i stays on unit i; each program reads the units of its samplers.
  for (unsigned program : programs_) {
    glUseProgram(program);
    for (int i = 0; i < 5; ++i) glUniform1i(glGetUniformLocation(program, kSamplers[i]), i);
  }
  in_use_ = kNone;  // the first draw chooses its program and blending
  glx::check_gl_error("glTexParameteri", __LINE__);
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
    for (unsigned program : programs_)
      if (program != 0) glDeleteProgram(program);
  }
  for (unsigned& t : textures_) t = 0;
  for (auto& size : sizes_) size[0] = size[1] = 0;
  for (draw::InkTiles& ink : ink_) ink = draw::InkTiles{};
  for (unsigned& program : programs_) program = 0;
  in_use_ = kNone;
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
  view_ = view;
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

namespace {

draw::PixelRect unite(const draw::PixelRect& a, const draw::PixelRect& b) {
  if (a.width <= 0 || a.height <= 0) return b;
  if (b.width <= 0 || b.height <= 0) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return draw::PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

void LayerGl::upload_layer(int which, const uint8_t* pixels, int stride, int x, int y, int width,
                           int height) {
  const int t = 3 + which;
  draw::InkTiles ink = draw::InkTiles::scan(pixels, stride, draw::PixelRect{x, y, width, height});
  // A texture made anew takes the whole part; one of the same size only
  // the tiles that hold ink now or held it before (the rest is 0 on both
  // sides).
  const bool same_size = sizes_[t][0] == width && sizes_[t][1] == height;
  std::vector<draw::PixelRect> parts;
  if (same_size) {
    parts = ink.united(ink_[which]).rects();
    if (parts.size() > kMostRects) {
      draw::PixelRect bounds{};
      for (const draw::PixelRect& p : parts) bounds = unite(bounds, p);
      parts.assign(1, bounds);
    }
  }
  ink_[which] = std::move(ink);
  if (same_size && parts.empty()) return;
  glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
  if (same_size) {
    glActiveTexture(GL_TEXTURE0 + t);
    glBindTexture(GL_TEXTURE_2D, textures_[t]);
    for (const draw::PixelRect& part : parts) {
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, x + part.x);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, y + part.y);
      glTexSubImage2D(GL_TEXTURE_2D, 0, part.x, part.y, part.width, part.height, GL_RGBA, GL_UNSIGNED_BYTE,
                      pixels);
    }
  } else {
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, x);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, y);
    load(t, GL_RGBA, width, height, pixels);
  }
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
  if (space < 0 || space >= kSpaces) return;  // nothing is drawn
  std::vector<GlRect> inked;
  if (space != kYuv) {
    // The window pixels that can read the ink of either layer's tiles, each
    // once; a texture never filled (its size unknown) keeps the whole view.
    std::vector<GlRect> reads;
    for (int l = 0; l < (space == kMix ? 2 : 1); ++l) {
      const int width = sizes_[3 + l][0], height = sizes_[3 + l][1];
      if (width == 0) {
        reads.push_back(view_.scissor);
        continue;
      }
      for (const draw::PixelRect& ink : ink_[l].rects()) {
        reads.push_back(
            texels_in_window(view_.viewport, view_.scissor, width, height, ink.x, ink.y, ink.width, ink.height));
      }
    }
    inked = disjoint_cover(reads, kMostRects);
    if (inked.empty()) return;  // nothing of the layers can show
  }
  if (space != in_use_) {
    glUseProgram(programs_[space]);
    // The video is opaque (alpha 1): blending it would give the same pixels
    // after reading every destination pixel back.
    if (space == kYuv) {
      glDisable(GL_BLEND);
    } else if (in_use_ == kYuv || in_use_ == kNone) {
      glEnable(GL_BLEND);
    }
    in_use_ = space;
  }
  if (space == kYuv || (inked.size() == 1 && inked.front() == view_.scissor)) {
    glx::draw_quad();
    return;
  }
  for (const GlRect& part : inked) {
    glScissor(part.x, part.y, part.width, part.height);
    glx::draw_quad();
  }
  glScissor(view_.scissor.x, view_.scissor.y, view_.scissor.width, view_.scissor.height);
}

}  // namespace layerpaint
