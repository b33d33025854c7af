/*
 * Draws the white cards that float over other content, shadow included, and keeps rendered icons
 * in a static cache for their repaints.
 */
#include "ui/common/overlay_card.h"

#include "ui/common/theme.h"

#include <QColor>
#include <QHash>
#include <QPainter>

namespace corvane::overlay {

void paintRaisedCard(QPainter& painter, const QRectF& card, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Concentric translucent rings, offset downwards, fade out like a blurred shadow.
    constexpr int rings = shadowMargin - 2;
    // From the largest ring to the smallest, so the overlaps darken towards the card. With a
    // margin of 8 there are 6 rings; the largest reaches 6 + 2 = 8 below the card, just inside the
    // margin.
    for (int i = rings; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 6));
        painter.drawRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), radius + i, radius + i);
    }
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(card, radius, radius);
    painter.restore();
}

QPixmap cachedIcon(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
    static QHash<QString, QPixmap> cache;
    // The colour goes in with its alpha, so two opacities of one colour get separate entries.
    const QString key =
        QStringLiteral("%1|%2|%3|%4").arg(name, color.name(QColor::HexArgb)).arg(size).arg(devicePixelRatio);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.insert(key, theme::iconPixmap(name, color, size, devicePixelRatio));
    return *it;
}

} // namespace corvane::overlay
