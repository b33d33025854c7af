/*
 * Lays out a scrollable, centred card that asks for the password of an unattended device. It makes
 * no connection itself: the button and the Return key emit submitted(), and the owner reports
 * progress back through setSubmitting(), which locks the inputs and swaps the button's text for a
 * spinner.
 */
#include "ui/viewer/password_card.h"

#include "ui/common/theme.h"
#include "ui/viewer/viewer_widgets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane {

// Without offerRemember the checkbox is not created and m_rememberBox stays null, so later code
// has to test it. In that case the value of remember has no effect.
PasswordCard::PasswordCard(bool offerRemember, bool remember, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The holder follows the width of the view, and scrolling starts when the view is smaller than
    // the card's minimum.
    setWidgetResizable(true);
    setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* holder = new QWidget;
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(16, 24, 16, 24);
    outer->addStretch(1);

    auto* card = new theme::Card(holder);
    card->setMaximumWidth(400);
    card->setMinimumWidth(260);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);

    auto* lock = new QLabel(card);
    lock->setPixmap(theme::iconPixmap(QStringLiteral("lock_open"), theme::magenta, 40, devicePixelRatioF()));
    column->addWidget(lock, 0, Qt::AlignHCenter);
    auto* heading = theme::label(QStringLiteral("Accesso non presidiato"), 20, QFont::DemiBold, card);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* explanation = new QLabel(QStringLiteral("Inserisci la password del dispositivo, oppure attendi che "
                                                  "l'utente remoto accetti la richiesta."),
                                   card);
    explanation->setWordWrap(true);
    explanation->setAlignment(Qt::AlignCenter);
    QPalette mutedPalette = explanation->palette();
    mutedPalette.setColor(QPalette::WindowText, theme::muted);
    explanation->setPalette(mutedPalette);
    column->addWidget(explanation);

    m_password = new QLineEdit(card);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    m_password->setMinimumHeight(44);
    column->addSpacing(4);
    column->addWidget(theme::fieldLabel(QStringLiteral("Password"), m_password, card));
    column->addWidget(m_password);
    // Return and the button emit the same signal. An empty password is not held back here.
    connect(m_password, &QLineEdit::returnPressed, this, &PasswordCard::submitted);

    if (offerRemember) {
        m_rememberBox = new QCheckBox(QStringLiteral("Memorizza nella mia rubrica"), card);
        // Set before the connection is made, so the initial value does not emit rememberChanged().
        m_rememberBox->setChecked(remember);
        connect(m_rememberBox, &QCheckBox::toggled, this, &PasswordCard::rememberChanged);
        column->addWidget(m_rememberBox);
    }

    m_connect = new QPushButton(QStringLiteral("Collegati"), card);
    m_connect->setMinimumHeight(theme::buttonHeight);
    m_connect->setAccessibleName(QStringLiteral("Collegati"));
    connect(m_connect, &QPushButton::clicked, this, &PasswordCard::submitted);
    // A child of the button that is in no layout, so setSubmitting() has to position it by hand.
    m_spinner = new Spinner(Qt::white, 20, m_connect);
    m_spinner->hide();
    column->addSpacing(4);
    column->addWidget(m_connect);

    // The card takes the width up to its maximum; the rest goes to both sides equally.
    auto* centred = new QHBoxLayout;
    // With factors 1, 100 and 1 a narrow view goes almost wholly to the card. In a view 1000 wide,
    // 968 remain inside the margins; the card stops at 400 and about 284 go to each side.
    centred->addStretch(1);
    centred->addWidget(card, 100);
    centred->addStretch(1);
    outer->addLayout(centred);
    outer->addStretch(1);
    setWidget(holder);
    // The focus call is queued, so it runs when control is back in the event loop and the caller
    // has had the chance to place the card in a window. If the field is destroyed first, the call
    // is dropped.
    QPointer<QLineEdit> field(m_password);
    QMetaObject::invokeMethod(
        field, [field] { field->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

// A disabled field receives no keys, so Return cannot submit a second time while a request is
// running.
void PasswordCard::setSubmitting(bool submitting) {
    m_password->setEnabled(!submitting);
    if (m_rememberBox)
        m_rememberBox->setEnabled(!submitting);
    m_connect->setEnabled(!submitting);
    m_connect->setText(submitting ? QString() : QStringLiteral("Collegati"));
    // Centred again on each call because the button's width changes with the card: a 20 pixel
    // spinner in a button 352 wide starts at 166. The accessible name set in the constructor
    // remains while the text is empty.
    m_spinner->move((m_connect->width() - m_spinner->width()) / 2,
                    (m_connect->height() - m_spinner->height()) / 2);
    m_spinner->setVisible(submitting);
}

} // namespace corvane
