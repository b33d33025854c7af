#pragma once

#include <QPixmap>
#include <QRectF>

class QPainter;

// Cards that float over the remote screen (transfers, chat) draw their own soft shadow: a
// QGraphicsEffect would render them off screen again for every video frame repainted below.
namespace corvane::overlay {

// Room left around the card for its shadow.
inline constexpr int shadowMargin = 8;
inline constexpr qreal cardRadius = 16;

// A white rounded card with a soft shadow below it (about elevation 4).
void paintRaisedCard(QPainter& painter, const QRectF& card, qreal radius);

// An icon of the resource file drawn once per name, colour, size and pixel ratio: widgets that
// repaint with the video below them must not render SVG each time.
QPixmap cachedIcon(const QString& name, const QColor& color, int size, qreal devicePixelRatio);

} // namespace corvane::overlay
