/*
 * Asks whether Corvane may start by itself and hands the answer back as a QFuture<bool>.
 * AutostartDialog reports only through QDialog::finished; showAutostartDialog turns that one
 * signal into the future, while AutostartOffer may close and rebuild the dialog several times
 * before its single future is answered. The offer follows the observable hosted session: a running
 * session withdraws the dialog, and its end starts a timer that shows a new one. askAutostartOnce
 * passes offerAutostart to Autostart::askOnce as the question to put.
 */
#include "ui/home/autostart_dialog.h"

#include "core/async.h"
#include "desktop/autostart.h"
#include "ui/common/dialogs.h"
#include "ui/common/theme.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace corvane {

namespace {

const QColor brandMagenta(0xD6, 0x00, 0x84);

// The power symbol: an open ring with a bar through its gap.
QPixmap powerIcon(int size, qreal devicePixelRatio) {
    // Allocated in device pixels and then given the ratio, so that the painter works in logical
    // units: size 40 at ratio 1.5 makes 60 x 60 pixels, still drawn as 40 x 40.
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
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);
    // The close button and Escape answer as "No, grazie" does.
    auto* header = new DialogHeader(this, QStringLiteral("Avviare Corvane all'accensione?"), true,
                                    QIcon(powerIcon(40, devicePixelRatioF())));
    header->titleLabel()->setObjectName(QStringLiteral("title"));
    layout->addWidget(header);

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
    text->setAccessibleName(text->text());
    layout->addWidget(text);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch();
    m_decline = actionButton(theme::textButton(QStringLiteral("No, grazie"), this));
    // A push button inside a dialog is auto-default unless told otherwise, and Qt would then
    // choose one for an Enter pressed elsewhere in the dialog. Both answers opt out.
    m_decline->setAutoDefault(false);
    m_allow = actionButton(new QPushButton(QStringLiteral("Consenti"), this));
    m_allow->setAutoDefault(false);
    buttons->addWidget(m_decline);
    buttons->addWidget(m_allow);
    layout->addLayout(buttons);
    // The dialog keeps to its size hint and cannot be resized. The text's 400 plus the two side
    // margins of 24 make it at least 448 wide.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_decline, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    connect(m_allow, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
    m_allow->setFocus();
}

// Escape and the header's close button decline, as "No, grazie" does.
void AutostartDialog::reject() {
    done(QDialog::Rejected);
}

// Closing the window by other means (the window manager) is not an answer.
void AutostartDialog::closeEvent(QCloseEvent* event) {
    // QDialog's own handler would call reject() and so record a "no"; ignoring the event leaves
    // the dialog open.
    event->ignore();
}

QFuture<bool> showAutostartDialog(QWidget* parent) {
    Completer<bool> answered;
    auto* dialog = new AutostartDialog(parent);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answered](int result) { answered.finish(result == QDialog::Accepted); });
    // Connected after the answering slot, so the future is finished before the deletion is queued.
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    // Returns at once, and makes the dialog window-modal in place of the application-wide modality
    // that setModal set.
    dialog->open();
    return answered.future();
}

namespace {

// The offer that steps aside during hosted sessions; it deletes itself once answered.
class AutostartOffer : public QObject {
public:
    AutostartOffer(QWidget* parent, Observable<std::shared_ptr<PeerSession>>& session)
        : QObject(parent), m_parent(parent) {
        m_again.setSingleShot(true);
        m_again.setInterval(reofferDelayMs);
        connect(&m_again, &QTimer::timeout, this, &AutostartOffer::show);
        m_sessionChanges = session.listen([this](const std::shared_ptr<PeerSession>& running) {
            m_running = running != nullptr;
            if (m_running)
                withdraw();
            else
                m_again.start();
        });
        // listen() covers later changes; a session already running is read here, before the first
        // show().
        m_running = session() != nullptr;
        show();
    }

    QFuture<bool> future() const { return m_answered.future(); }

private:
    void show() {
        // Also reached from the timer, so it checks afresh: no dialog during a session, never two
        // at once, none without a parent.
        if (m_running || m_dialog || !m_parent)
            return;
        m_dialog = new AutostartDialog(m_parent);
        connect(m_dialog, &QDialog::finished, this, [this](int result) {
            m_dialog->deleteLater();
            m_answered.finish(result == QDialog::Accepted);
            deleteLater();
        });
        m_dialog->open();
    }

    void withdraw() {
        m_again.stop();
        if (!m_dialog)
            return;
        // Cut off before hiding, so that taking the dialog away can never count as an answer and
        // end the offer.
        m_dialog->disconnect(this);
        m_dialog->hide();
        m_dialog->deleteLater();
        // The deletion is only queued; without this reset, show() could still find the old dialog
        // and not build a new one.
        m_dialog = nullptr;
    }

    QPointer<QWidget> m_parent;
    QPointer<AutostartDialog> m_dialog;
    Completer<bool> m_answered;
    QTimer m_again;
    bool m_running = false;
    // Declared last and so destroyed first, before the timer and the dialog pointer that its
    // callback uses.
    Subscription m_sessionChanges;
};

} // namespace

// The offer belongs to `parent` and goes with it if no answer comes first.
QFuture<bool> offerAutostart(QWidget* parent, Observable<std::shared_ptr<PeerSession>>& session) {
    return (new AutostartOffer(parent, session))->future();
}

QFuture<void> askAutostartOnce(MethodMessenger* messenger, QWidget* page,
                               Observable<std::shared_ptr<PeerSession>>& session) {
    // `session` is captured by reference, so it must outlive the wait for the question.
    return Autostart::askOnce(messenger, page, [&session](QObject* context) {
        return offerAutostart(qobject_cast<QWidget*>(context), session);
    });
}

} // namespace corvane
