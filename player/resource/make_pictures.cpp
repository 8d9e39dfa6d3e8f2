// Draws the player's pictures (buttons, backgrounds, the loading animation)
// into a folder at build time; the build compiles that folder into the
// player's resources under ":/image/resource/".
//   make_pictures <output-folder>
// Every picture is a plain glyph in the player's colours: grey for a normal
// button, white for its hover state, dark grey for a disabled one.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

const QColor kNormal(0xB0, 0xB4, 0xBA);
const QColor kHover(0xFF, 0xFF, 0xFF);
const QColor kDisabled(0x55, 0x58, 0x5E);
const QColor kBlue(0x1B, 0x9D, 0xFF);

using Draw = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// One row of the table in pictures(): main makes an image of width by height pixels and calls draw
// with a rectangle of that size at the origin and with color. What color tints is up to the draw
// function.
struct Picture {
  const char* name;
  int width;
  int height;
  QColor color;
  Draw draw;
};

// The corners are fractions of the rectangle, so the glyph scales with the picture: at 20 by 20
// they are (5.6, 3.6), (16.4, 10) and (5.6, 16.4). It sets its own pen and brush, which lets
// big_play call it after drawing with others.
void play(QPainter& p, const QRectF& r, const QColor& c) {
  QPolygonF tri;
  tri << QPointF(r.left() + r.width() * 0.28, r.top() + r.height() * 0.18)
      << QPointF(r.left() + r.width() * 0.82, r.center().y())
      << QPointF(r.left() + r.width() * 0.28, r.bottom() - r.height() * 0.18);
  p.setBrush(c);
  p.setPen(Qt::NoPen);
  p.drawPolygon(tri);
}

void pause(QPainter& p, const QRectF& r, const QColor& c) {
  p.setBrush(c);
  p.setPen(Qt::NoPen);
  // At 20 by 20 each bar is 4 wide: the left one covers x 4.4 to 8.4, the right one 11.6 to 15.6.
  const double w = r.width() * 0.2;
  p.drawRect(QRectF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.18, w, r.height() * 0.64));
  p.drawRect(QRectF(r.right() - r.width() * 0.22 - w, r.top() + r.height() * 0.18, w, r.height() * 0.64));
}

void big_play(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(c, 3));
  p.setBrush(QColor(0, 0, 0, 110));
  // The inset of 2 keeps the 3 px outline, which reaches 1.5 px beyond the ellipse, inside the
  // picture.
  p.drawEllipse(r.adjusted(2, 2, -2, -2));
  // The triangle gets a rectangle cut by 12% on the left and 10% at top and bottom. At 70 by 70
  // that is 61.6 by 56, and the triangle spans x from about 25.6 to 58.9.
  play(p, r.adjusted(r.width() * 0.12, r.height() * 0.1, 0, -r.height() * 0.1), c);
}

void line_min(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(c, 2));
  p.drawLine(QPointF(r.left() + 2, r.center().y()), QPointF(r.right() - 2, r.center().y()));
}

void square_max(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(c, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.adjusted(2.5, 2.5, -2.5, -2.5));
}

void square_reduct(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(c, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.adjusted(2.5, 5.5, -5.5, -2.5));
  p.drawLine(QPointF(r.left() + 5.5, r.top() + 2.5), QPointF(r.right() - 2.5, r.top() + 2.5));
  p.drawLine(QPointF(r.right() - 2.5, r.top() + 2.5), QPointF(r.right() - 2.5, r.bottom() - 5.5));
}

void cross(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
  const QRectF in = r.adjusted(r.width() * 0.22, r.height() * 0.22, -r.width() * 0.22, -r.height() * 0.22);
  p.drawLine(in.topLeft(), in.bottomRight());
  p.drawLine(in.topRight(), in.bottomLeft());
}

void knob(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(r.adjusted(1, 1, -1, -1));
  p.setBrush(kBlue);
  // The blue centre goes on top of the disc, so it has to be drawn second; at 16 by 16 it is 6.4
  // px wide.
  p.drawEllipse(r.adjusted(r.width() * 0.3, r.height() * 0.3, -r.width() * 0.3, -r.height() * 0.3));
}

void speaker(QPainter& p, const QRectF& r, const QColor& c, bool muted) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  QPolygonF body;
  const double x = r.left(), y = r.top(), w = r.width(), h = r.height();
  body << QPointF(x + w * 0.1, y + h * 0.38) << QPointF(x + w * 0.3, y + h * 0.38) << QPointF(x + w * 0.55, y + h * 0.15)
       << QPointF(x + w * 0.55, y + h * 0.85) << QPointF(x + w * 0.3, y + h * 0.62) << QPointF(x + w * 0.1, y + h * 0.62);
  p.drawPolygon(body);
  p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  if (muted) {
    p.drawLine(QPointF(x + w * 0.66, y + h * 0.36), QPointF(x + w * 0.9, y + h * 0.64));
    p.drawLine(QPointF(x + w * 0.9, y + h * 0.36), QPointF(x + w * 0.66, y + h * 0.64));
  } else {
    // QPainter takes angles in sixteenths of a degree, counted anticlockwise from three o'clock.
    // Starting at -60 degrees and spanning 120 gives an arc that bulges to the right, away from
    // the speaker body.
    p.drawArc(QRectF(x + w * 0.4, y + h * 0.3, w * 0.35, h * 0.4), -60 * 16, 120 * 16);
    p.drawArc(QRectF(x + w * 0.35, y + h * 0.15, w * 0.55, h * 0.7), -60 * 16, 120 * 16);
  }
}

void export_arrow(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const double x = r.left(), y = r.top(), w = r.width(), h = r.height();
  p.drawLine(QPointF(x + w * 0.5, y + h * 0.12), QPointF(x + w * 0.5, y + h * 0.62));
  p.drawLine(QPointF(x + w * 0.3, y + h * 0.42), QPointF(x + w * 0.5, y + h * 0.62));
  p.drawLine(QPointF(x + w * 0.7, y + h * 0.42), QPointF(x + w * 0.5, y + h * 0.62));
  p.drawLine(QPointF(x + w * 0.15, y + h * 0.7), QPointF(x + w * 0.15, y + h * 0.88));
  p.drawLine(QPointF(x + w * 0.15, y + h * 0.88), QPointF(x + w * 0.85, y + h * 0.88));
  p.drawLine(QPointF(x + w * 0.85, y + h * 0.88), QPointF(x + w * 0.85, y + h * 0.7));
}

// Draws four corner brackets, pointing outwards for full screen or inwards for leaving it. The
// coordinates come from the width alone and leave out the rectangle's origin, so it must be square
// and start at (0, 0), as it does for the table's 16 by 16 rows.
void corners(QPainter& p, const QRectF& r, const QColor& c, bool inward) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::SquareCap));
  const double a = r.width() * 0.15, b = r.width() * 0.42, e = r.width() * 0.85, f = r.width() * 0.58;
  const double s = inward ? -1 : 1;
  const QPointF tl(a, a), tr(e, a), bl(a, e), br(e, e);
  const double l = r.width() * 0.27;
  for (const QPointF& pt : {tl, tr, bl, br}) {
    // The first factor points the arm towards the centre; s turns it round for inward brackets. At
    // 16 by 16 the top left bracket has its corner at 2.4 and arms to 6.72 when outward, and its
    // corner at 6.72 with arms back to 2.4 when inward.
    const double dx = (pt.x() < r.center().x() ? 1 : -1) * l * s;
    const double dy = (pt.y() < r.center().y() ? 1 : -1) * l * s;
    const QPointF corner = inward ? QPointF(pt.x() < r.center().x() ? b : f, pt.y() < r.center().y() ? b : f) : pt;
    p.drawLine(corner, corner + QPointF(dx, 0));
    p.drawLine(corner, corner + QPointF(0, dy));
  }
}

void rounded_fill(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

void field(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(QPen(QColor(0xC8, 0xC8, 0xC8), 1));
  p.setBrush(c);
  // The half-pixel inset centres the 1 px border on pixel centres; on whole coordinates
  // antialiasing would spread it over two rows of pixels. The given colour is the fill, while the
  // border stays grey.
  p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
}

void check_circle(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(r.adjusted(1, 1, -1, -1));
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
  tick.lineTo(r.left() + r.width() * 0.45, r.top() + r.height() * 0.68);
  tick.lineTo(r.left() + r.width() * 0.74, r.top() + r.height() * 0.36);
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
}

void cross_circle(QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(r.adjusted(1, 1, -1, -1));
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
  const QRectF in = r.adjusted(r.width() * 0.32, r.height() * 0.32, -r.width() * 0.32, -r.height() * 0.32);
  p.drawLine(in.topLeft(), in.bottomRight());
  p.drawLine(in.topRight(), in.bottomLeft());
}

void camera_off(QPainter& p, const QRectF& r, const QColor& c) {
  const double x = r.left(), y = r.top(), w = r.width(), h = r.height();
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(x + w * 0.1, y + h * 0.3, w * 0.55, h * 0.4), w * 0.06, w * 0.06);
  QPolygonF lens;
  lens << QPointF(x + w * 0.68, y + h * 0.45) << QPointF(x + w * 0.9, y + h * 0.32) << QPointF(x + w * 0.9, y + h * 0.68)
       << QPointF(x + w * 0.68, y + h * 0.55);
  p.drawPolygon(lens);
  // The slash is drawn last to lie over the camera. Its width scales too, as the glyph is made in
  // two sizes: 9.6 px at 160, 3.84 px at 64.
  p.setPen(QPen(QColor(0xE0, 0x4B, 0x4B), w * 0.06, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(x + w * 0.12, y + h * 0.15), QPointF(x + w * 0.88, y + h * 0.85));
}

void background(QPainter& p, const QRectF& r, const QColor& c) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, c.lighter(130));
  g.setColorAt(1, c);
  p.fillRect(r, g);
}

// The given colour tints the backdrop alone; the play glyph has its own grey. The backdrop fills
// the whole rectangle and so must come first. At 320 by 180 the glyph is 180 * 0.3 = 54 px across,
// with its top left at (133, 63).
void end_picture(QPainter& p, const QRectF& r, const QColor& c) {
  background(p, r, c);
  const double d = std::min(r.width(), r.height()) * 0.3;
  big_play(p, QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d), QColor(0xD0, 0xD4, 0xDA));
}

void scroll_arrow(QPainter& p, const QRectF& r, const QColor& c, bool down) {
  QPolygonF tri;
  // The height follows the picture but the half width is a fixed 4 px: at 17 by 12 the triangle
  // runs from y 3 to 9 and x 4.5 to 12.5.
  const double cx = r.center().x(), t = r.top() + r.height() * 0.25, b = r.bottom() - r.height() * 0.25;
  if (down)
    tri << QPointF(cx - 4, t) << QPointF(cx + 4, t) << QPointF(cx, b);
  else
    tri << QPointF(cx - 4, b) << QPointF(cx + 4, b) << QPointF(cx, t);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPolygon(tri);
}

// Lists the pictures to make. The names are part of the interface: widgets load them by exact
// spelling under ":/image/resource/", "msg_close_hove.png" for example, so a rename here has to be
// made there as well.
std::vector<Picture> pictures() {
  // These helpers fit functions with an extra flag to the Draw signature. The flag is captured by
  // value because the returned function outlives the helper's parameter.
  const auto spk = [](bool muted) { return [muted](QPainter& p, const QRectF& r, const QColor& c) { speaker(p, r, c, muted); }; };
  const auto crn = [](bool in) { return [in](QPainter& p, const QRectF& r, const QColor& c) { corners(p, r, c, in); }; };
  const auto arrow = [](bool down) { return [down](QPainter& p, const QRectF& r, const QColor& c) { scroll_arrow(p, r, c, down); }; };
  return {
      {"v2_play_mid.png", 70, 70, kHover, big_play},
      {"v2_min.png", 16, 16, kNormal, line_min},
      {"v2_min_hover.png", 16, 16, kHover, line_min},
      {"v2_max.png", 16, 16, kNormal, square_max},
      {"v2_max_hover.png", 16, 16, kHover, square_max},
      {"v2_reduct.png", 16, 16, kNormal, square_reduct},
      {"v2_reduct_hover.png", 16, 16, kHover, square_reduct},
      {"v2_close.png", 16, 16, kNormal, cross},
      {"v2_close_hover.png", 16, 16, kHover, cross},
      {"v2_slider.png", 16, 16, kHover, knob},
      {"v2_play.png", 20, 20, kNormal, play},
      {"v2_play_hover.png", 20, 20, kHover, play},
      {"v2_play_dis.png", 20, 20, kDisabled, play},
      {"v2_pause.png", 20, 20, kNormal, pause},
      {"v2_pause_hover.png", 20, 20, kHover, pause},
      {"v2_vol.png", 16, 16, kNormal, spk(false)},
      {"v2_vol_hover.png", 16, 16, kHover, spk(false)},
      {"v2_mute.png", 16, 16, kNormal, spk(true)},
      {"v2_mute_hover.png", 16, 16, kHover, spk(true)},
      {"v2_export.png", 16, 16, kNormal, export_arrow},
      {"v2_export_hover.png", 16, 16, kHover, export_arrow},
      {"v2_export_dis.png", 16, 16, kDisabled, export_arrow},
      {"v2_full.png", 16, 16, kNormal, crn(false)},
      {"v2_full_hover.png", 16, 16, kHover, crn(false)},
      {"v2_unfull.png", 16, 16, kNormal, crn(true)},
      {"v2_unfull_hover.png", 16, 16, kHover, crn(true)},
      {"center_widget_bk.png", 64, 64, QColor(0x1E, 0x20, 0x26), background},
      {"display_bk.png", 64, 64, QColor(0x2A, 0x2D, 0x35), background},
      {"v2_full_screen_over.png", 320, 180, QColor(0x16, 0x18, 0x1D), end_picture},
      {"v2_default_screen_over.png", 320, 180, QColor(0x1E, 0x20, 0x26), end_picture},
      {"max_widget_close.png", 160, 160, QColor(0x8A, 0x9B, 0xA8), camera_off},
      {"min_widget_close.png", 64, 64, QColor(0x8A, 0x9B, 0xA8), camera_off},
      {"vedio_time_bg.png", 80, 24, QColor(0xFF, 0xFF, 0xFF), field},
      {"export_path_bg.png", 180, 24, QColor(0xFF, 0xFF, 0xFF), field},
      {"vedio_export_btn.png", 60, 26, QColor(0x00, 0x7A, 0xFF), rounded_fill},
      {"vedio_export_suc_btn.png", 72, 26, QColor(0x00, 0x7A, 0xFF), rounded_fill},
      {"v2_export_suc.png", 48, 48, QColor(0x2E, 0xB8, 0x5C), check_circle},
      {"v2_export_unsuc.png", 48, 48, QColor(0xE0, 0x4B, 0x4B), cross_circle},
      {"msg_close.png", 16, 16, kNormal, cross},
      {"msg_close_hove.png", 16, 16, kHover, cross},
      {"msg_confirm.png", 96, 32, QColor(0x1B, 0x7F, 0xD8), rounded_fill},
      {"msg_confirm_hove.png", 96, 32, kBlue, rounded_fill},
      {"update_btn.png", 96, 32, QColor(0xD4, 0xD4, 0xD4), rounded_fill},
      {"vertical-add-line.png", 17, 12, kNormal, arrow(true)},
      {"vertical-sub-line.png", 17, 12, kNormal, arrow(false)},
  };
}

// A GIF of 8-bit codes: the palette has at most 128 entries, so with a
// minimum code size of 7 every code is 8 bits wide as long as a clear code
// comes before the decoder's table would grow past 256 entries.
class GifWriter {
 public:
  // The file header announces 128 colours, so the table is brought to exactly that length; the
  // added entries are default colours and come out as black.
  explicit GifWriter(std::vector<QColor> palette) : palette_(std::move(palette)) { palette_.resize(128); }

  // Takes one palette index per pixel, row by row, for the full size later given to save. Indices
  // must stay below 128, because 0x80 and 0x81 are the clear and end codes in the data.
  void add_frame(const std::vector<uint8_t>& indices) { frames_.push_back(indices); }

  // Builds the whole file in memory and writes it in one go. All frames share the size and the
  // delay, which is in hundredths of a second. Returns false if the file cannot be opened, written
  // in full or closed.
  bool save(const QString& path, int width, int height, int delay_cs) const {
    std::string out = "GIF89a";
    put16(out, width);
    put16(out, height);
    out.push_back(char(0xF6));  // global table of 2^(6+1) = 128 entries
    out.push_back(0);
    out.push_back(0);
    for (const QColor& c : palette_) {
      out.push_back(char(c.red()));
      out.push_back(char(c.green()));
      out.push_back(char(c.blue()));
    }
    // Makes the animation repeat without end (loop count 0). The length is passed because the
    // block contains zero bytes, at which a plain C string would stop.
    out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (const auto& frame : frames_) {
      out += std::string("\x21\xF9\x04\x05", 4);  // dispose to background, transparent index
      put16(out, delay_cs);
      out.push_back(0);  // index 0 is transparent
      out.push_back(0);
      out.push_back(',');
      put16(out, 0);
      put16(out, 0);
      put16(out, width);
      put16(out, height);
      out.push_back(0);
      // The minimum code size: codes 0 to 127 stand for palette indices, 128 clears the table, 129
      // ends the data, and codes start out 8 bits wide.
      out.push_back(7);
      std::string codes;
      for (size_t i = 0; i < frame.size(); ++i) {
        // A decoder adds a table entry for each code after the first one following a clear. A
        // hundred codes thus fill entries 130 to 228, short of the 256 at which codes would become
        // 9 bits wide. It also puts a clear code at the start of the data.
        if (i % 100 == 0) codes.push_back(char(0x80));  // clear
        // The index is its own code and exactly one byte, so no bit packing is needed; the price
        // is that nothing is compressed.
        codes.push_back(char(frame[i]));
      }
      codes.push_back(char(0x81));  // end of information
      // Image data is stored in blocks of at most 255 bytes, each after its length byte. A 50 by
      // 50 frame has 2500 indices, 25 clears and one end code: 2526 bytes, in nine full blocks and
      // one of 231.
      for (size_t at = 0; at < codes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, codes.size() - at);
        out.push_back(char(n));
        out += codes.substr(at, n);
      }
      // A block of length zero ends the frame's data.
      out.push_back(0);
    }
    out.push_back(';');
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // fclose comes first in the condition so that the file is closed after a short write too; its
    // own result counts because buffered data may fail to reach the disk only then.
    return std::fclose(file) == 0 && ok;
  }

 private:
  // GIF stores numbers low byte first; higher bits than the lower 16 are dropped.
  static void put16(std::string& out, int v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
  }
  std::vector<QColor> palette_;
  std::vector<std::vector<uint8_t>> frames_;
};

// Eight dots on a ring; the bright one walks round, one step per frame.
bool write_loading_gif(const QString& path) {
  const int size = 50;
  // Entry 0 is the transparent index, so its colour is not seen; the eight shades follow as
  // entries 1 to 8, from the full colour down to darker(275).
  std::vector<QColor> palette{QColor(0, 0, 0)};
  for (int i = 0; i < 8; ++i) palette.push_back(QColor(0x50, 0xBE, 0xF5).darker(100 + i * 25));
  GifWriter gif(palette);
  for (int frame = 0; frame < 8; ++frame) {
    std::vector<uint8_t> pixels(size * size, 0);
    for (int dot = 0; dot < 8; ++dot) {
      const double angle = dot * M_PI / 4;
      // The angle runs clockwise from the top, as y grows downwards: dot 0 is centred at (25, 8),
      // dot 2 at (42, 25). Ring radius 17 plus dot radius 4 stays within the 25 px from centre to
      // edge.
      const double cx = 25 + 17 * std::sin(angle), cy = 25 - 17 * std::cos(angle);
      // The dot whose number equals the frame gets shade 0, the brightest. Adding 8 keeps the
      // remainder from going negative: in frame 3, dot 3 gives 0, dot 4 gives 1 and dot 2 gives 7.
      const int shade = (dot - frame + 8) % 8;
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
          if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= 16) pixels[y * size + x] = uint8_t(1 + shade);
    }
    gif.add_frame(pixels);
  }
  // Ten hundredths of a second per frame, so one round of eight frames takes 0.8 s.
  return gif.save(path, size, size, 10);
}

}  // namespace

// Returns 2 for wrong usage, 1 at the first folder or file that cannot be written, and 0 once
// everything is there. Pictures saved before a failure stay in the folder. No application object
// is needed for painting shapes on a QImage; drawing text would require one.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-folder>\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  // mkpath also succeeds for a folder that already exists, so the tool can run again over its
  // earlier output.
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  for (const Picture& picture : pictures()) {
    QImage image(picture.width, picture.height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and most glyphs leave part of the picture unpainted.
    image.fill(Qt::transparent);
    {
      // The block ends the painter before the image is saved.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      picture.draw(painter, QRectF(0, 0, picture.width, picture.height), picture.color);
    }
    const QString path = folder + "/" + picture.name;
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  if (!write_loading_gif(folder + "/v2_loading.gif")) {
    std::fprintf(stderr, "cannot write the loading animation\n");
    return 1;
  }
  return 0;
}
