// Draws the window's icon and writes it as kestrabel.ico (PNG images of six sizes in
// an ICO container) and kestrabel.png (256 × 256, for the desktop's icon theme).
//   make_icon OUTPUT_DIR
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QtMath>

#include <cstdio>
#include <vector>

namespace {

QPainterPath hexagon(QPointF centre, double radius) {
  QPainterPath path;
  for (int i = 0; i < 6; ++i) {
    const double angle = qDegreesToRadians(60.0 * i - 90.0);
    const QPointF p(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
    if (i == 0)
      path.moveTo(p);
    else
      path.lineTo(p);
  }
  path.closeSubpath();
  return path;
}

QImage draw(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  // Ground: the dark window colour in a rounded square.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#1b1712"));
  p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
  const QPointF c(s / 2, s / 2);
  // The hexagon outline in the accent colour, a gold core, and a kestrel's wing stroke.
  QPen outline(QColor("#5a97ae"));
  outline.setWidthF(qMax(1.5, s * 0.075));
  outline.setJoinStyle(Qt::RoundJoin);
  p.setPen(outline);
  p.setBrush(Qt::NoBrush);
  p.drawPath(hexagon(c, s * 0.36));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#c9973f"));
  p.drawPath(hexagon(c, s * 0.17));
  QPen wing(QColor("#ece5d6"));
  wing.setWidthF(qMax(1.0, s * 0.04));
  wing.setCapStyle(Qt::RoundCap);
  p.setPen(wing);
  QPainterPath stroke;
  stroke.moveTo(s * 0.30, s * 0.62);
  stroke.quadTo(s * 0.50, s * 0.44, s * 0.72, s * 0.36);
  p.drawPath(stroke);
  p.end();
  return img;
}

QByteArray png_bytes(const QImage& img) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return bytes;
}

void put16(QByteArray& out, int v) {
  out.append(char(v & 0xFF));
  out.append(char((v >> 8) & 0xFF));
}
void put32(QByteArray& out, quint32 v) {
  put16(out, int(v & 0xFFFF));
  put16(out, int(v >> 16));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUTPUT_DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const std::vector<int> sizes = {16, 24, 32, 48, 64, 256};
  std::vector<QByteArray> images;
  for (int size : sizes) images.push_back(png_bytes(draw(size)));

  // ICO: header, one directory entry per image, then the PNG images themselves.
  QByteArray ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, int(sizes.size()));
  quint32 offset = 6 + 16 * quint32(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    ico.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.append(char(0));  // no colour table
    ico.append(char(0));
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, quint32(images[i].size()));
    put32(ico, offset);
    offset += quint32(images[i].size());
  }
  for (const auto& img : images) ico.append(img);

  QFile ico_file(dir + "/kestrabel.ico");
  QFile png_file(dir + "/kestrabel.png");
  if (!ico_file.open(QIODevice::WriteOnly) || ico_file.write(ico) != ico.size() ||
      !png_file.open(QIODevice::WriteOnly) || png_file.write(images.back()) != images.back().size()) {
    std::fprintf(stderr, "make_icon: cannot write the icon files in %s\n", argv[1]);
    return 1;
  }
  return 0;
}
