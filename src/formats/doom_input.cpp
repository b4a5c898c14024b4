/*
 * Copies vertices and lines one for one in record order, so the vertex numbers held by the lines
 * still index the copied list.
 */
#include "formats/doom_input.h"

BuildInput doom_build_input(std::span<const LineDef> lines, std::span<const Vertex> vertices) {
  BuildInput input;
  input.vertices.reserve(vertices.size());
  for (const Vertex& v : vertices) input.vertices.push_back(BuildVertex{v.x, v.y});
  input.lines.reserve(lines.size());
  for (const LineDef& line : lines) input.lines.push_back(BuildLine{line.v1, line.v2, line.left_side != -1});
  return input;
}
