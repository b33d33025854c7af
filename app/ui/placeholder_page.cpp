/*
 * Shows a page with this installation's ID and one line of status, both refreshed when the
 * signaling service reports a new ID or notice. Building the page also starts the host service and
 * schedules the offer to start at login, so creating it does more than display text.
 */
#include "ui/placeholder_page.h"

#include "hosting/host_service.h"
#include "services.h"
#include "signaling/signaling.h"
#include "ui/autostart_dialog.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace corvane {

PlaceholderPage::PlaceholderPage(Services& services, QWidget* parent)
    : QWidget(parent), m_services(services) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Corvane"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(font.pointSize() * 2);
    font.setBold(true);
    title->setFont(font);

    auto* caption = new QLabel(QStringLiteral("Il tuo ID"), this);
    caption->setAlignment(Qt::AlignCenter);
    m_id = new QLabel(this);
    m_id->setObjectName(QStringLiteral("id"));
    m_id->setAlignment(Qt::AlignCenter);
    // Lets the person select the ID with the mouse and copy it.
    m_id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont idFont = m_id->font();
    idFont.setPointSize(idFont.pointSize() * 2);
    idFont.setBold(true);
    m_id->setFont(idFont);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);

    layout->addStretch();
    layout->addWidget(title);
    layout->addSpacing(24);
    layout->addWidget(caption);
    layout->addWidget(m_id);
    layout->addWidget(m_status);
    layout->addStretch();

    // The host service answers connection requests from the moment it exists; the home page
    // creates it the same way.
    m_services.host();

    // After the first frame, the one-time offer to start at login.
    QTimer::singleShot(0, this, [this] { askAutostartOnce(m_services.messenger(), this); });

    Signaling& signaling = m_services.signaling();
    // Both listeners lead to the same refresh(), which reads the current values itself and ignores
    // the one passed in. The call after them fills the labels, which are still empty.
    m_idChanges = signaling.id.listen([this](const auto&) { refresh(); });
    m_noticeChanges = signaling.notice.listen([this](const auto&) { refresh(); });
    refresh();
}

// A notice has priority over the other status texts, even when an ID is present. Without one, the
// line says that the connection is under way until the ID arrives, then asks the person to pass it
// on.
void PlaceholderPage::refresh() {
    const Signaling& signaling = m_services.signaling();
    const auto& id = signaling.id();
    m_id->setText(id ? formatId(*id) : QStringLiteral("Connessione…"));
    if (const auto& notice = signaling.notice())
        m_status->setText(*notice);
    else if (!id)
        m_status->setText(QStringLiteral("Connessione al server in corso…"));
    else
        m_status->setText(QStringLiteral("Comunica questo ID al tecnico per ricevere assistenza."));
}

} // namespace corvane
