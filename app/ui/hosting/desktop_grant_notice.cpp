/*
 * Builds a fixed-size window that tells the user what to choose in the desktop's own sharing
 * window. The constructor does all the work and connects no signals, so the notice itself neither
 * collects an answer nor follows the desktop's window.
 */
#include "ui/hosting/desktop_grant_notice.h"

#include "ui/common/dialogs.h"
#include "ui/common/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace corvane {

QString DesktopGrantNotice::titleText() {
    return QStringLiteral("Consenti la condivisione nella finestra del desktop");
}

// The quoted names refer to controls in the desktop's window, so they help only while they match
// its wording.
QString DesktopGrantNotice::instructionText() {
    return QStringLiteral("Il desktop ha aperto una sua finestra di condivisione. Attiva «Consenti "
                          "l'interazione remota», scegli lo schermo e premi «Condividi». Se premi "
                          "«Annulla», il tecnico non si collega.");
}

DesktopGrantNotice::DesktopGrantNotice(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Condivisione dello schermo"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(10);
    // Closed by the answer in the desktop's dialog, not from here: no close button.
    auto* header = new DialogHeader(this, titleText(), false,
                                    theme::icon(QStringLiteral("screen_share"), theme::magenta));
    header->setFixedWidth(400);
    layout->addWidget(header, 0, Qt::AlignHCenter);
    auto* text = new QLabel(instructionText(), this);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    // The same width as the header keeps both blocks aligned and gives the wrapped text a definite
    // height for the fixed-size layout.
    text->setFixedWidth(400);
    text->setAccessibleName(text->text());
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace corvane
