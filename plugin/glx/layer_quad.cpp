// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/glx/layer_quad.h"

#include "avcore/tracelog/trace_log.h"

namespace glx {

namespace {

const GLfloat kPositions[] = {-1, -1, 1, -1, -1, 1, 1, 1};
// Texture row 0 lands at the top: corner (-1, 1) takes (0, 0).
const GLfloat kTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};

}  // namespace

const char* const kQuadVertexShader = R"(
attribute vec4 vPosition;
attribute vec2 a_texCoord;
varying vec2 tc;
void main() {
  gl_Position = vPosition;
  tc = a_texCoord;
}
)";

// Swaps red and blue, then undoes premultiplied alpha: 0.25 at alpha 0.5 becomes 0.5.
const char* const kLayerSampleGlsl = R"(
vec4 layer(sampler2D s) {
  vec4 t = texture2D(s, tc);
  vec4 c = vec4(t.b, t.g, t.r, t.a);
  if (c.a > 0.0) c.rgb = c.rgb / c.a;
  return c;
}
)";

void bind_quad_attributes() {
  // No buffer may be bound to GL_ARRAY_BUFFER here, or this pointer would be taken as an offset
  // into it.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kPositions);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexCoords);
  glEnableVertexAttribArray(1);
}

void set_layer_texture_parameters() {
  // GL's default minifying filter needs mipmaps; a texture with a single level would be incomplete
  // without this.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void draw_quad() {
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  check_gl_error("glDrawArrays", __LINE__);
}

void check_gl_error(const char* op, int line) {
  // glGetError clears one flag per call, so draining them keeps old errors off later checks.
  for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError())
    LogError("error::after %s(), in line %d, glError (0x%x)", op, line, error);
}

}  // namespace glx
