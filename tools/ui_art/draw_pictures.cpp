// Draws the shell's pictures: the selection window's background (ip.png), the update dialog's
// title logo and its close button in three states. Usage: ui-art OUTPUT_DIR
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

QImage blank(int w, int h) {
  // Premultiplied ARGB filled transparent, so whatever is not painted stays see-through in the
  // PNG.
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// A hand-held radio: body, antenna and the waves it sends, centred on `c`, `s` = body height.
void draw_radio(QPainter& p, QPointF c, qreal s, const QColor& ink, int waves) {
  // The body is 0.56 of its height wide, e.g. s = 56 gives about 31.4 px.
  const qreal w = s * 0.56;
  const QRectF body(c.x() - w / 2, c.y() - s / 2, w, s);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawRoundedRect(body, w * 0.22, w * 0.22);
  // antenna
  p.drawRoundedRect(QRectF(body.left() + w * 0.14, body.top() - s * 0.42, w * 0.17, s * 0.46), w * 0.08, w * 0.08);
  // speaker slots and the talk key cut out of the body
  p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
  for (int i = 0; i < 3; ++i) {
    p.drawRoundedRect(QRectF(body.left() + w * 0.2, body.top() + s * (0.16 + 0.11 * i), w * 0.6, s * 0.05), s * 0.025,
                      s * 0.025);
  }
  p.drawEllipse(QPointF(c.x(), body.top() + s * 0.72), w * 0.17, w * 0.17);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // waves on both sides
  QPen pen(ink, s * 0.07, Qt::SolidLine, Qt::RoundCap);
  p.setBrush(Qt::NoBrush);
  for (int i = 1; i <= waves; ++i) {
    QColor wave = ink;
    // Each further wave keeps 25% less of the ink's alpha: wave 1 is full, wave 2 is 0.75 and wave
    // 3 is 0.5.
    wave.setAlphaF(ink.alphaF() * (1.0 - 0.25 * (i - 1)));
    pen.setColor(wave);
    p.setPen(pen);
    // Radii grow by 0.2·s per wave, centred 0.2·s above c, near the body's upper part.
    const qreal r = w * 0.55 + s * 0.2 * i;
    const QRectF arc(c.x() - r, c.y() - s * 0.2 - r, 2 * r, 2 * r);
    // Qt angles are in sixteenths of a degree, so the arcs span -35..35 degrees on the right and
    // 145..215 on the left.
    p.drawArc(arc, -35 * 16, 70 * 16);
    p.drawArc(arc, 145 * 16, 70 * 16);
  }
}

QImage background() {
  QImage image = blank(800, 500);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 800, 500);
  sky.setColorAt(0.0, QColor(0x0b, 0x2b, 0x63));
  sky.setColorAt(0.55, QColor(0x12, 0x4f, 0xa8));
  sky.setColorAt(1.0, QColor(0x1f, 0x7a, 0xd6));
  p.fillRect(image.rect(), sky);
  QRadialGradient glow(QPointF(400, 120), 330);
  glow.setColorAt(0.0, QColor(255, 255, 255, 46));
  glow.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.fillRect(image.rect(), glow);
  // faint coverage rings behind the mark
  for (int i = 0; i < 6; ++i) {
    // Six rings with radii 70 to 360 px and alpha falling from 22 to 7.
    p.setPen(QPen(QColor(255, 255, 255, 22 - i * 3), 1.2));
    p.setBrush(Qt::NoBrush);
    const qreal r = 70 + i * 58;
    p.drawEllipse(QPointF(400, 110), r, r);
  }
  // two soft waves along the bottom edge
  for (int k = 0; k < 2; ++k) {
    QPainterPath wave;
    const qreal base = 440 + k * 22;
    wave.moveTo(0, base);
    for (int x = 0; x <= 800; x += 200) {
      // Each 200 px segment dips and rises by 26 px for k = 0 and 18 px for k = 1, then returns to
      // base.
      wave.cubicTo(x + 60, base - 26 + k * 8, x + 140, base + 26 - k * 8, x + 200, base);
    }
    // Closing down to the bottom edge turns the curve into a filled band.
    wave.lineTo(800, 500);
    wave.lineTo(0, 500);
    wave.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 14 + k * 10));
    p.drawPath(wave);
  }
  draw_radio(p, QPointF(400, 100), 56, QColor(255, 255, 255, 235), 3);
  QFont mark(QStringLiteral("DejaVu Sans"));
  mark.setPixelSize(34);
  mark.setBold(true);
  mark.setLetterSpacing(QFont::AbsoluteSpacing, 9);
  p.setFont(mark);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 148, 809, 46), Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("QUORVEX"));
  p.setPen(QPen(QColor(255, 255, 255, 90), 1));
  p.drawLine(QPointF(330, 199), QPointF(470, 199));
  return image;
}

QImage logo() {
  QImage image = blank(23, 21);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  draw_radio(p, QPointF(11.5, 12.5), 13, Qt::white, 1);
  return image;
}

QImage close_mark(const QColor& ink) {
  QImage image = blank(8, 8);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(1, 1), QPointF(7, 7));
  p.drawLine(QPointF(7, 1), QPointF(1, 7));
  return image;
}

bool save(const QImage& image, const QString& path) {
  if (image.save(path, "PNG")) return true;
  std::fprintf(stderr, "ui-art: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to the offscreen platform so the tool runs without a display; a set QT_QPA_PLATFORM
  // is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui-art OUTPUT_DIR\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  // mkpath creates the output directory and Skin inside it, and fails when neither exists nor can
  // be made.
  if (!out.mkpath(QStringLiteral("Skin"))) return 1;
  // The && chain stops at the first failed save, so later pictures are not written.
  const bool ok = save(background(), out.filePath(QStringLiteral("ip.png"))) &&
                  save(logo(), out.filePath(QStringLiteral("Skin/Logo.png"))) &&
                  save(close_mark(Qt::white), out.filePath(QStringLiteral("Skin/Close_enable.png"))) &&
                  save(close_mark(QColor(0xff, 0xe0, 0x8a)), out.filePath(QStringLiteral("Skin/Close_hover.png"))) &&
                  save(close_mark(QColor(0x0b, 0x3d, 0x7a)), out.filePath(QStringLiteral("Skin/Close_select.png")));
  return ok ? 0 : 1;
}
