#include "ui/hosting/desktop_grant_notice.h"

#include "ui/common/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace corvane {

QString DesktopGrantNotice::titleText() {
    return QStringLiteral("Consenti la condivisione nella finestra del desktop");
}

QString DesktopGrantNotice::instructionText() {
    return QStringLiteral("Il desktop ha aperto una sua finestra di condivisione. Attiva «Consenti "
                          "l'interazione remota», scegli lo schermo e premi «Condividi». Se premi "
                          "«Annulla», il tecnico non si collega.");
}

DesktopGrantNotice::DesktopGrantNotice(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Condivisione dello schermo"));
    setAccessibleName(windowTitle());
    // Closed by the answer in the desktop's dialog, not from here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(theme::iconPixmap(QStringLiteral("screen_share"), theme::magenta, 40, 2.0));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* title = theme::label(titleText(), 18, QFont::DemiBold, this);
    auto* text = new QLabel(instructionText(), this);
    for (QLabel* line : {title, text}) {
        line->setWordWrap(true);
        line->setAlignment(Qt::AlignCenter);
        line->setFixedWidth(400);
        line->setAccessibleName(line->text());
        layout->addWidget(line, 0, Qt::AlignHCenter);
    }
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace corvane
