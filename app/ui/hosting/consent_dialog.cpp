/*
 * Asks for consent in a dialog and hands the answer out through a future. The buttons, the
 * countdown and the settling of the request meet in one closing method, where the first to arrive
 * decides and the rest are ignored. Only the accept button yields true; a dialog destroyed while
 * undecided counts as no answer.
 */
#include "ui/hosting/consent_dialog.h"

#include "hosting/host_service.h"
#include "signaling/signaling.h"
#include "ui/common/dialogs.h"
#include "ui/common/theme.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvane {

QString consentIdentity(const IncomingRequest& request) {
    QStringList parts;
    if (request.email)
        parts << *request.email;
    if (request.name && !request.name->isEmpty())
        parts << *request.name;
    return parts.join(QStringLiteral(" · "));
}

ConsentDialog::ConsentDialog(std::shared_ptr<IncomingRequest> request, QWidget* parent,
                             std::chrono::milliseconds tick)
    : QDialog(parent), m_request(std::move(request)), m_ticker(new QTimer(this)) {
    setWindowTitle(QStringLiteral("Richiesta di assistenza"));
    setAccessibleName(QStringLiteral("Richiesta di assistenza"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    // No close button: the dialog ends only by its buttons or by itself.
    layout->addWidget(new DialogHeader(this, QStringLiteral("Richiesta di assistenza"), false,
                                       theme::icon(QStringLiteral("screen_share"), theme::magenta)));

    auto* content = new QWidget(this);
    content->setFixedWidth(400);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);
    m_device = new QLabel(
        QStringLiteral("Il dispositivo %1 vuole vedere il tuo schermo.").arg(formatId(m_request->from)),
        content);
    m_identity = new QLabel(consentIdentity(*m_request), content);
    QFont strong = m_identity->font();
    strong.setWeight(QFont::DemiBold);
    m_identity->setFont(strong);
    // Without an e-mail or a name the label is hidden, so the layout leaves no empty line under
    // the device.
    m_identity->setVisible(!m_identity->text().isEmpty());
    auto* caution =
        new QLabel(QStringLiteral("Accetta solo se conosci chi ti sta assistendo. Potrai interrompere la "
                                  "sessione in qualsiasi momento."),
                   content);
    for (QLabel* line : {m_device, m_identity, caution}) {
        line->setWordWrap(true);
        line->setAlignment(Qt::AlignCenter);
        line->setAccessibleName(line->text());
    }
    column->addWidget(m_device);
    column->addWidget(m_identity);
    column->addSpacing(16);
    column->addWidget(caution);
    layout->addWidget(content, 0, Qt::AlignHCenter);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    m_decline = actionButton(theme::textButton(QString(), this));
    // In a QDialog, Enter can press an auto-default button; with this off for both, a stray Enter
    // does not pick one as the dialog's default.
    m_decline->setAutoDefault(false);
    m_accept = actionButton(new QPushButton(QStringLiteral("Accetta"), this));
    m_accept->setAutoDefault(false);
    actions->addWidget(m_decline);
    actions->addWidget(m_accept);
    layout->addSpacing(6);
    layout->addLayout(actions);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The decline button was created without text and gets its first one here, "Rifiuta (30)".
    updateDeclineText();

    connect(m_accept, &QPushButton::clicked, this, [this] { close(true); });
    connect(m_decline, &QPushButton::clicked, this, [this] { close(false); });
    connect(m_ticker, &QTimer::timeout, this, &ConsentDialog::onTick);
    m_ticker->start(tick);
    // The request is shared and may settle after the dialog is gone. The guarded pointer is null
    // by then, where a captured this would dangle.
    QPointer<ConsentDialog> self(this);
    m_request->settled.whenCompleted([self] {
        if (self)
            self->close(std::nullopt);
    });
}

ConsentDialog::~ConsentDialog() {
    // Gone without a decision (its window was destroyed): no answer.
    m_answer.finish(std::nullopt);
}

QFuture<std::optional<bool>> ConsentDialog::result() const {
    return m_answer.future();
}

void ConsentDialog::updateDeclineText() {
    m_decline->setText(QStringLiteral("Rifiuta (%1)").arg(m_remaining));
    m_decline->setAccessibleName(m_decline->text());
}

// Counts one step down per timer tick. The first tick shows 29, the 29th shows 1, and the 30th
// reaches zero and closes without ever displaying it; a tick of 10 ms would end the dialog after
// about 300 ms.
void ConsentDialog::onTick() {
    --m_remaining;
    if (m_remaining > 0)
        updateDeclineText();
    else
        close(std::nullopt);
}

// Hides QWidget::close() by name, so inside this class a close always carries an answer.
void ConsentDialog::close(std::optional<bool> answer) {
    // Only the first of the buttons, the last tick and the settled request decides.
    if (m_answer.isDone())
        return;
    m_ticker->stop();
    // The answer is finished before done(), so it is already there when the dialog's finished
    // signal fires.
    m_answer.finish(answer);
    // A decline and no answer both become Rejected; only result() tells them apart. It calls
    // done() directly because reject() is overridden to do nothing.
    done(answer.value_or(false) ? QDialog::Accepted : QDialog::Rejected);
}

void ConsentDialog::reject() {
    // Escape does not answer for the user.
}

// Closing through the window system is refused until an answer exists; after that the base class
// handles it.
void ConsentDialog::closeEvent(QCloseEvent* event) {
    if (!m_answer.isDone())
        event->ignore();
    else
        QDialog::closeEvent(event);
}

// Returns at once, since open() does not block. A null context gives a dialog without a parent.
// The future is taken before opening, and the dialog deletes itself on closing, so the caller
// keeps only the future.
QFuture<std::optional<bool>> showConsentDialog(QWidget* context, std::shared_ptr<IncomingRequest> request,
                                               std::chrono::milliseconds tick) {
    auto* dialog = new ConsentDialog(std::move(request), context ? context->window() : nullptr, tick);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QFuture<std::optional<bool>> result = dialog->result();
    dialog->open();
    return result;
}

} // namespace corvane
