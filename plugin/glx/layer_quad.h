// The pieces the annotation renders' GL pipelines share: one quad over the
// viewport with its texture coordinates (texture row 0, the layer's first
// row in memory, at the top), the vertex shader that passes both through,
// the GLSL function that reads a layer texture, and the set-up of a layer
// texture. Call with a context current.
#pragma once

namespace glx {

// Attributes "vPosition" and "a_texCoord", varying "tc".
extern const char* const kQuadVertexShader;
// GLSL: `vec4 layer(sampler2D s)` reads at `tc` a texture uploaded from
// Cairo's premultiplied ARGB32 bytes (blue, green, red, alpha) as RGBA and
// gives straight RGBA. Put it after a `varying vec2 tc;`.
extern const char* const kLayerSampleGlsl;

// Points attributes 0 and 1 (as build_program binds them) at the quad's
// positions and texture coordinates and enables them.
void bind_quad_attributes();
// The bound 2D texture: linear filters, clamped to its edges.
void set_layer_texture_parameters();
// Draws the quad as a strip of four vertices.
void draw_quad();
// Logs a GL error left by the call `op` made at `line`.
void check_gl_error(const char* op, int line);

}  // namespace glx
