/*
 * Turns an update status into the strip on the home page in two steps: a function without widgets
 * decides title, text, progress and actions for a phase, and the widget copies that decision onto
 * its labels, bar and buttons. Clicks go straight to the updater and change nothing in the strip
 * itself. What the user sees next comes back through the status listener, which redraws from the
 * updater's current status.
 */
#include "ui/home/update_banner.h"

#include "ui/common/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane {

UpdateBannerContent updateBannerContent(const UpdateStatus& status) {
    using Phase = UpdateStatus::Phase;
    using Action = UpdateBannerContent::Action;
    // Starts out hidden, without a bar and without actions, so the cases below set only what
    // differs from that.
    UpdateBannerContent content;
    const QString version = status.item.displayVersion;
    // A phase without a case here would still reach visible = true and show a strip with no title
    // or buttons, so a new phase needs its own case.
    switch (status.phase) {
    case Phase::none:
        return content;
    case Phase::available:
        content.title = QStringLiteral("È disponibile Corvane %1").arg(version);
        content.text = status.item.releaseNotes.isEmpty()
                           ? QStringLiteral("Una nuova versione è pronta da installare.")
                           : status.item.releaseNotes;
        content.actions = {Action::install, Action::later};
        break;
    case Phase::downloading:
        content.title = QStringLiteral("Download di Corvane %1…").arg(version);
        if (status.total > 0) {
            // Multiplying before dividing keeps the integer percentage: 3,500,000 of 14,000,000
            // bytes gives 25, with the text "3.5 di 14.0 MB". The cap at 100 matters when more
            // arrives than announced, because refresh() takes larger values for a busy bar.
            const int percent = int(std::min<qint64>(100, status.received * 100 / status.total));
            content.progress = percent;
            content.text = QStringLiteral("%1 di %2 MB")
                               .arg(QString::number(double(status.received) / 1e6, 'f', 1),
                                    QString::number(double(status.total) / 1e6, 'f', 1));
        } else {
            // Without a known total there is nothing to measure: the bar runs as busy and the text
            // stays empty, which hides its label.
            content.progress = 101;
        }
        content.actions = {Action::later};
        break;
    case Phase::installing:
        content.title = QStringLiteral("Installazione di Corvane %1…").arg(version);
        content.text = QStringLiteral("Conferma con la password di amministratore, se richiesta.");
        content.progress = 101;
        break;
    case Phase::installed:
        content.title = QStringLiteral("Corvane %1 è installato").arg(version);
        content.text = status.message;
        content.actions = {Action::restart, Action::later};
        break;
    case Phase::downloaded:
        content.title = QStringLiteral("Corvane %1 è stato scaricato").arg(version);
        content.text = status.message;
        content.actions = {Action::later};
        break;
    case Phase::failed:
        content.title = QStringLiteral("Aggiornamento a Corvane %1 non riuscito").arg(version);
        content.text = status.message;
        content.actions = {Action::retry, Action::later};
        break;
    }
    content.visible = true;
    return content;
}

UpdateBanner::UpdateBanner(AppUpdater& updater, QWidget* parent) : QWidget(parent), m_updater(updater) {
    setObjectName(QStringLiteral("updateBanner"));
    setAttribute(Qt::WA_StyledBackground, false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 12, 12);
    row->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setPixmap(theme::iconPixmap(QStringLiteral("download"), theme::magenta, 24, devicePixelRatioF()));
    icon->setAccessibleName(QStringLiteral("Aggiornamento"));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_title = theme::label(QString(), 15, QFont::DemiBold, this);
    m_title->setWordWrap(true);
    m_text = new QLabel(this);
    m_text->setWordWrap(true);
    // Release notes come from the network: shown as they stand, never as markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progress = new QProgressBar(this);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    m_progress->setAccessibleName(QStringLiteral("Avanzamento dell'aggiornamento"));
    texts->addWidget(m_title);
    texts->addWidget(m_text);
    texts->addWidget(m_progress);
    row->addLayout(texts, 1);
    m_install = new QPushButton(QStringLiteral("Installa"), this);
    m_restart = new QPushButton(QStringLiteral("Riavvia ora"), this);
    m_later = theme::textButton(QStringLiteral("Più tardi"), this);
    for (QPushButton* button : {m_install, m_restart, m_later}) {
        button->setAutoDefault(false);
        button->setAccessibleName(button->text());
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    // The same button serves "Installa" and "Riprova", so a retry after a failure is simply
    // another install().
    connect(m_install, &QPushButton::clicked, this, [this] { m_updater.install(); });
    connect(m_restart, &QPushButton::clicked, this, [this] { m_updater.restart(); });
    connect(m_later, &QPushButton::clicked, this, [this] { m_updater.later(); });
    // The callback ignores the status it is given because refresh() reads it from the updater. The
    // direct call that follows fills the strip from the status at construction, without waiting
    // for a change.
    m_status = m_updater.status.listen([this](const UpdateStatus&) { refresh(); });
    refresh();
}

void UpdateBanner::refresh() {
    using Action = UpdateBannerContent::Action;
    const UpdateBannerContent content = updateBannerContent(m_updater.status());
    setVisible(content.visible);
    // A hidden strip keeps its old texts; they are overwritten the next time it has something to
    // show.
    if (!content.visible)
        return;
    m_title->setText(content.title);
    m_title->setAccessibleName(content.title);
    m_text->setText(content.text);
    m_text->setAccessibleName(content.text);
    m_text->setVisible(!content.text.isEmpty());
    m_progress->setVisible(content.progress >= 0);
    if (content.progress > 100) {
        // A range of 0 to 0 is Qt's busy indicator. The branch below sets 0 to 100 again before
        // the value, since the bar may have been busy just before.
        m_progress->setRange(0, 0);
    } else if (content.progress >= 0) {
        m_progress->setRange(0, 100);
        m_progress->setValue(content.progress);
    }
    const bool retry = content.actions.contains(Action::retry);
    // The label is set in both directions, so "Riprova" turns back into "Installa" when a later
    // status offers an installation. A failed update thus shows "Riprova" and "Più tardi", an
    // available one "Installa" and "Più tardi".
    m_install->setText(retry ? QStringLiteral("Riprova") : QStringLiteral("Installa"));
    m_install->setAccessibleName(m_install->text());
    m_install->setVisible(content.actions.contains(Action::install) || retry);
    m_restart->setVisible(content.actions.contains(Action::restart));
    m_later->setVisible(content.actions.contains(Action::later));
}

void UpdateBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::cardBorder, 1));
    painter.setBrush(theme::primaryContainer);
    // The half-pixel inset centres the one-pixel border on the outermost pixels: in a strip 300
    // wide the outline runs from 0.5 to 299.5 and its stroke covers 0 to 300, so nothing is cut
    // off at the edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), theme::cardRadius,
                            theme::cardRadius);
}

} // namespace corvane
