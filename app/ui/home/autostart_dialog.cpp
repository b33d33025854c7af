#include "ui/home/autostart_dialog.h"

#include "core/async.h"
#include "desktop/autostart.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace corvane {

namespace {

const QColor brandMagenta(0xD6, 0x00, 0x84);

// The power symbol: an open ring with a bar through its gap.
QPixmap powerIcon(int size, qreal devicePixelRatio) {
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(brandMagenta, size / 10.0, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const qreal margin = size * 0.18;
    const QRectF ring(margin, margin + size * 0.04, size - 2 * margin, size - 2 * margin);
    // Qt angles are in sixteenths of a degree, counter-clockwise from three o'clock.
    painter.drawArc(ring, 120 * 16, -240 * 16);
    painter.drawLine(QPointF(size / 2.0, size * 0.1), QPointF(size / 2.0, size * 0.5));
    return pixmap;
}

} // namespace

AutostartDialog::AutostartDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Corvane"));
    // No close button in the title bar: the choice is made with the buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);

    auto* icon = new QLabel(this);
    icon->setPixmap(powerIcon(40, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);

    auto* title = new QLabel(QStringLiteral("Avviare Corvane all'accensione?"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* text = new QLabel(
        QStringLiteral(
            "Se lo consenti, Corvane si avvierà automaticamente ogni volta che accendi il computer, così "
            "l'assistenza potrà raggiungerti senza che tu debba aprirlo.\n\nNessuno potrà collegarsi "
            "senza il tuo consenso o la password di accesso non presidiato. Puoi cambiare questa "
            "scelta in qualsiasi momento dalle Impostazioni."),
        this);
    text->setObjectName(QStringLiteral("text"));
    text->setWordWrap(true);
    text->setFixedWidth(400);
    layout->addWidget(text);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    m_decline = new QPushButton(QStringLiteral("No, grazie"), this);
    m_decline->setFlat(true);
    m_decline->setAutoDefault(false);
    m_allow = new QPushButton(QStringLiteral("Consenti"), this);
    m_allow->setAutoDefault(false);
    m_allow->setStyleSheet(QStringLiteral("QPushButton { background: #D60084; color: white; border: none; "
                                          "border-radius: 12px; padding: 10px 20px; }"));
    buttons->addWidget(m_decline);
    buttons->addWidget(m_allow);
    layout->addLayout(buttons);

    connect(m_decline, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(m_allow, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
}

// Escape ends in reject(); the offer is answered only by its buttons.
void AutostartDialog::reject() {}

void AutostartDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
}

QFuture<bool> showAutostartDialog(QWidget* parent) {
    Completer<bool> answered;
    auto* dialog = new AutostartDialog(parent);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answered](int result) { answered.finish(result == QDialog::Accepted); });
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    return answered.future();
}

QFuture<void> askAutostartOnce(MethodMessenger* messenger, QWidget* page) {
    return Autostart::askOnce(messenger, page, [](QObject* context) {
        return showAutostartDialog(qobject_cast<QWidget*>(context));
    });
}

} // namespace corvane
