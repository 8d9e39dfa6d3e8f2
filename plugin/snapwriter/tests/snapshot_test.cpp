/*
 * Tests the format choice and SaveSnapshot end to end, writing real files into a temporary
 * directory. The format is judged by a file's leading bytes rather than its name, and the layers
 * are checked afterwards because a board snapshot changes the down layer while a picture snapshot
 * must not. The last test runs a table of calls that must all return -1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "plugin/drawing/picture_compose.h"
#include "plugin/snapwriter/snap_writer.h"
#include "plugin/snapwriter/snapshot.h"

namespace {

// An empty file reads as "missing" too, so a test expecting "png" or "jpeg" also fails when
// nothing was written.
std::string magic_of(const std::string& path) {
  const std::string bytes = avtest::read_file(path);
  if (bytes.compare(0, 4, "\x89PNG") == 0) return "png";
  if (bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return "jpeg";
  return bytes.empty() ? "missing" : "other";
}

// Pixels are held as 0xAARRGGBB words and handed out as bytes. The pointers stay good only while
// the vectors live and keep their size.
struct Layers {
  std::vector<uint32_t> down, up;
  Layers(int w, int h, uint32_t d, uint32_t u) : down(w * h, d), up(w * h, u) {}
  uint8_t* down_bytes() { return reinterpret_cast<uint8_t*>(down.data()); }
  const uint8_t* up_bytes() const { return reinterpret_cast<const uint8_t*>(up.data()); }
};

TEST(Snapshot, TheExtensionChoosesTheFormat) {
  struct { const char* path; bool png; } cases[] = {
      {"a.png", true},   {"/x/y.z/a.png", true}, {"a.PNG", false}, {"a.jpg", false},
      {"a", false},      {"dir.png/a", false},   {"a.png.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapwriter::wants_png(c.path), c.png) << c.path;
}

TEST(Snapshot, BoardSnapshotLaysTheUpLayerIntoTheDownLayerAndWritesIt) {
  avtest::TempDir dir;
  Layers layers(8, 8, 0xFFFFFFFF, 0xFF0000FF);  // white board, blue strokes
  const SnapshotRect left_half{0, 0, 4, 8};
  // Both saves use the same layers, so the second draws over a board that already holds the
  // strokes. The up layer is opaque, so the pixels checked below come out the same.
  for (const char* name : {"board.png", "board.PNG"}) {
    const std::string path = dir.file(name);
    ASSERT_EQ(SaveSnapshot(path.c_str(), nullptr, 0, 0, layers.down_bytes(), layers.up_bytes(), 8,
                           8, left_half), 0);
  }
  EXPECT_EQ(magic_of(dir.file("board.png")), "png");
  EXPECT_EQ(magic_of(dir.file("board.PNG")), "jpeg");
  // Index 1 * 8 + 1 is pixel (1, 1), inside the left half, and 1 * 8 + 6 is (6, 1), outside it.
  // Both keep clear of the edge at x = 4, where scaling could blend colours.
  EXPECT_EQ(layers.down[1 * 8 + 1], 0xFF0000FFu) << "the caller's down layer receives the up layer";
  EXPECT_EQ(layers.down[1 * 8 + 6], 0xFFFFFFFFu) << "outside the rectangle";
}

TEST(Snapshot, PictureSnapshotComposesBothLayersOverThePicture) {
  avtest::TempDir dir;
  std::vector<uint8_t> picture(draw::i420_size(16, 16), 128);
  // The down layer starts fully transparent, so a composed result written back into it would show
  // as a non-zero pixel below.
  Layers layers(16, 16, 0x00000000, 0x80FF0000);
  const std::string path = dir.file("capture.jpg");
  ASSERT_EQ(SaveSnapshot(path.c_str(), picture.data(), 16, 16, layers.down_bytes(), layers.up_bytes(),
                         16, 16, SnapshotRect{0, 0, 16, 16}), 0);
  EXPECT_EQ(magic_of(path), "jpeg");
  EXPECT_EQ(layers.down[0], 0u) << "a picture snapshot leaves the caller's layers alone";
}

TEST(Snapshot, RefusedArgumentsAndUnwritablePaths) {
  avtest::TempDir dir;
  std::vector<uint8_t> picture(draw::i420_size(16, 16), 128);
  Layers layers(16, 16, 0, 0);
  const std::string ok_path = dir.file("x.png");
  const SnapshotRect rect{0, 0, 16, 16};
  // Each row spoils one argument or the destination. /dev/full can be opened but fails on writing,
  // so that row covers errors that come after a successful open.
  struct Case {
    const char* what;
    const char* path;
    const uint8_t* picture;
    int w, h, lw, lh;
    SnapshotRect rect;
  } cases[] = {
      {"no path", nullptr, picture.data(), 16, 16, 16, 16, rect},
      {"empty path", "", picture.data(), 16, 16, 16, 16, rect},
      {"picture with no layer width", ok_path.c_str(), picture.data(), 16, 16, 0, 16, rect},
      {"empty rectangle", ok_path.c_str(), picture.data(), 16, 16, 16, 16, SnapshotRect{4, 4, 4, 9}},
      {"picture size without picture", ok_path.c_str(), nullptr, 16, 16, 16, 16, rect},
      {"board without layer size", ok_path.c_str(), nullptr, 0, 0, 0, 0, rect},
      {"unwritable path", "/nonexistent-dir/x.png", picture.data(), 16, 16, 16, 16, rect},
      {"full disk", "/dev/full", nullptr, 0, 0, 16, 16, rect},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaveSnapshot(c.path, c.picture, c.w, c.h, layers.down_bytes(), layers.up_bytes(), c.lw,
                           c.lh, c.rect), -1) << c.what;
  }
  // The rows that use ok_path are refused before anything is written, so no file may exist there.
  EXPECT_NE(access(ok_path.c_str(), F_OK), 0);
}

}  // namespace
