/*
 * Builds the cards and controls of the home page: the own ID with its status, the field for a
 * remote ID, the account control and the strip about missing remote control. ThisDeviceCard and
 * AccountButton subscribe to the observables they show and funnel each change into a refresh()
 * that reads the current state again, so the order of notifications does not matter. ConnectCard
 * keeps its own state, the "invalid" property of its field, and changes it through setProblem.
 * What the user decides leaves through the std::function callbacks given to the constructors,
 * which may be empty. The services are held by reference and must outlive the widgets.
 */
#include "ui/home/home_cards.h"

#include "core/display_session.h"
#include "core/platform.h"
#include "hosting/unattended.h"
#include "services.h"
#include "signaling/signaling.h"
#include "ui/common/accessibility.h"
#include "ui/common/dialogs.h"
#include "ui/common/platform_texts.h"
#include "ui/home/home_rules.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {

ThisDeviceCard::ThisDeviceCard(Services& services, std::function<void()> onSettings, QWidget* parent)
    : theme::GradientCard(parent), m_services(services) {
    setObjectName(QStringLiteral("thisDeviceCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(6);

    auto* caption = theme::label(QStringLiteral("Il tuo ID"), 14, QFont::DemiBold, this);
    layout->addWidget(caption);

    auto* idRow = new QHBoxLayout;
    idRow->setSpacing(4);
    // The ID and "Connessione…" are two labels, each with its font from the start. One label whose
    // font changed with the text lost the ID's size when the layout changed: the application's
    // style sheet, polishing the label again after a move, restored the font it had first seen.
    m_id = theme::label(QString(), 32, QFont::Bold, this);
    m_id->setObjectName(QStringLiteral("ownId"));
    // Letter spacing has no setter on the label, so a copy of its font is changed and set again.
    QFont idFont = m_id->font();
    idFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    m_id->setFont(idFont);
    m_id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_connecting = theme::label(QStringLiteral("Connessione…"), 22, QFont::Bold, this);
    m_connecting->setAccessibleName(m_connecting->text());
    m_copy = new QToolButton(this);
    m_copy->setIcon(theme::icon(QStringLiteral("copy"), Qt::white));
    m_copy->setIconSize(QSize(22, 22));
    m_copy->setToolTip(QStringLiteral("Copia"));
    m_copy->setAccessibleName(QStringLiteral("Copia"));
    m_copy->setCursor(Qt::PointingHandCursor);
    idRow->addWidget(m_id);
    idRow->addWidget(m_connecting);
    idRow->addWidget(m_copy);
    idRow->addStretch();
    layout->addLayout(idRow);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setProperty("soft", true);
    layout->addWidget(m_status);
    layout->addSpacing(10);

    m_chip = new QPushButton(this);
    m_chip->setProperty("tone", QStringLiteral("glass"));
    m_chip->setCursor(Qt::PointingHandCursor);
    m_chip->setIconSize(QSize(16, 16));
    auto* chipRow = new QHBoxLayout;
    chipRow->addWidget(m_chip);
    chipRow->addStretch();
    layout->addLayout(chipRow);

    // The ID is read at the click, not captured, so a changed ID is copied correctly. The
    // clipboard gets the raw value, not the grouped text of the label; with no ID nothing happens.
    connect(m_copy, &QToolButton::clicked, this, [this] {
        if (const auto& id = m_services.signaling().id()) {
            QApplication::clipboard()->setText(*id);
            showMessage(this, QStringLiteral("ID copiato"));
        }
    });
    connect(m_chip, &QPushButton::clicked, this, [onSettings = std::move(onSettings)] {
        if (onSettings)
            onSettings();
    });

    Signaling& signaling = m_services.signaling();
    // The callbacks ignore the value they are given and leave the reading to refresh(). The
    // subscriptions are members, so they last as long as the card.
    m_idChanges = signaling.id.listen([this](const auto&) { refresh(); });
    m_noticeChanges = signaling.notice.listen([this](const auto&) { refresh(); });
    m_accessChanges = m_services.access().addListener([this] { refresh(); });
    // Fills the labels and the chip, which have had no text so far, and picks which of the two ID
    // labels shows.
    refresh();
}

// Runs in full for a change of ID, notice or access setting. The ID label with its copy button and
// the "Connessione…" label exclude each other: both sides depend on whether the ID has a value.
void ThisDeviceCard::refresh() {
    const Signaling& signaling = m_services.signaling();
    const auto& id = signaling.id();
    m_id->setText(id ? formatId(*id) : QString());
    m_id->setAccessibleName(m_id->text());
    m_id->setVisible(id.has_value());
    m_connecting->setVisible(!id);
    m_copy->setVisible(id.has_value());
    m_status->setText(deviceStatusLine(id, signaling.notice()));
    m_status->setAccessibleName(m_status->text());

    const bool active = m_services.access().enabled();
    m_chip->setText(active ? QStringLiteral("Accesso non presidiato attivo")
                           : QStringLiteral("Accesso non presidiato non attivo"));
    m_chip->setIcon(theme::icon(active ? QStringLiteral("lock_open") : QStringLiteral("lock"), Qt::white));
}

ConnectCard::ConnectCard(std::function<void(const QString&)> onConnect, QWidget* parent)
    : theme::Card(parent), m_onConnect(std::move(onConnect)) {
    setObjectName(QStringLiteral("connectCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(8);
    layout->addWidget(theme::label(QStringLiteral("Assisti un dispositivo"), 18, QFont::DemiBold, this));
    layout->addSpacing(6);

    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("remoteId"));
    m_field->setPlaceholderText(QStringLiteral("123 456 789"));
    // Only a hint for on-screen keyboards; it does not keep other characters out, so the text is
    // still checked in submit().
    m_field->setInputMethodHints(Qt::ImhPreferNumbers);
    theme::leadingIcon(m_field, QStringLiteral("hash"));
    layout->addWidget(theme::fieldLabel(QStringLiteral("ID remoto"), m_field, this));
    layout->addWidget(m_field);
    m_problem = theme::formError(this);
    m_problem->setObjectName(QStringLiteral("remoteIdProblem"));
    layout->addWidget(m_problem);
    layout->addSpacing(8);

    m_button = new QPushButton(QStringLiteral("Connetti"), this);
    m_button->setIcon(theme::icon(QStringLiteral("cast"), Qt::white));
    m_button->setIconSize(QSize(20, 20));
    m_button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(m_button);

    connect(m_field, &QLineEdit::returnPressed, this, &ConnectCard::submit);
    connect(m_button, &QPushButton::clicked, this, &ConnectCard::submit);
    // textEdited fires for the user's edits but not for setText(), so the regrouping below does
    // not call this slot again.
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString& typed) {
        const GroupedId grouped = groupTypedId(typed, m_field->cursorPosition());
        // Rewritten only when grouping changed something: setText() drops the undo history and
        // moves the cursor to the end, which is why the cursor is then put where groupTypedId
        // wants it.
        if (grouped.text != typed) {
            m_field->setText(grouped.text);
            m_field->setCursorPosition(grouped.cursor);
        }
        // Any edit clears the mark, even if the ID is still incomplete; the next check comes with
        // submit().
        setProblem(false);
    });
}

bool ConnectCard::hasProblem() const {
    // The property is the only record of the state. Before it is first set it reads as an invalid
    // QVariant, which converts to false.
    return m_field->property("invalid").toBool();
}

void ConnectCard::setProblem(bool on) {
    // Called on each edit, so the repolishing below is limited to real changes of state.
    if (hasProblem() == on)
        return;
    m_field->setProperty("invalid", on);
    // The style sheet's [invalid="true"] outline follows the property only after a new polish.
    m_field->style()->unpolish(m_field);
    m_field->style()->polish(m_field);
    // One text serves the visible line, its accessible name and the field's description, so a
    // screen reader on the field hears the reason too; an empty text clears all three.
    const QString text = on ? QStringLiteral("Inserisci un ID di 9 cifre") : QString();
    m_problem->setText(text);
    m_problem->setAccessibleName(text);
    m_problem->setVisible(on);
    m_field->setAccessibleDescription(text);
}

// Reached from Enter in the field, from the button and from callers of the class. The callback
// runs only if remoteIdDigits yields a value, and it gets those digits rather than the text as
// typed.
void ConnectCard::submit() {
    if (const auto digits = remoteIdDigits(m_field->text())) {
        setProblem(false);
        if (m_onConnect)
            m_onConnect(*digits);
    } else {
        setProblem(true);
        showMessage(this, QStringLiteral("Inserisci un ID di 9 cifre"));
        // Back to the field, since after a click the focus may be on the button and the ID has to
        // be corrected.
        m_field->setFocus();
    }
}

AccountButton::AccountButton(Signaling& signaling, std::function<void()> onLogin,
                             std::function<void()> onLogout, QWidget* parent)
    : QWidget(parent), m_signaling(signaling) {
    // Both faces sit in one row and only one is shown: the row then takes the size of the shown
    // face, so the header gives the avatar no more room than the "Accedi" button or less.
    auto* faces = new QHBoxLayout(this);
    faces->setContentsMargins(0, 0, 0, 0);
    faces->setSpacing(0);

    m_login = theme::textButton(QStringLiteral("Accedi"), this);
    m_login->setIcon(theme::icon(QStringLiteral("login"), theme::magenta));
    m_login->setCursor(Qt::PointingHandCursor);
    faces->addWidget(m_login);

    m_avatar = new QToolButton(this);
    m_avatar->setObjectName(QStringLiteral("accountAvatar"));
    m_avatar->setAccessibleName(QStringLiteral("Account"));
    m_avatar->setIconSize(QSize(34, 34));
    m_avatar->setCursor(Qt::PointingHandCursor);
    m_menu = new QMenu(this);
    m_emailEntry = m_menu->addAction(QString());
    // Disabled because it only tells which account is logged in; "Esci" is the entry that acts.
    m_emailEntry->setEnabled(false);
    QAction* logout = m_menu->addAction(theme::icon(QStringLiteral("logout")), QStringLiteral("Esci"));
    closeOnTrigger(m_menu);
    faces->addWidget(m_avatar);
    // The avatar opens its menu as a plain button: a tool button's own menu offers accessibility
    // only "show menu", which Qt ignores for a menu that opens on press.
    connect(m_avatar, &QToolButton::clicked, this, [this] {
        // Places the menu below the avatar with their right edges in line: for an avatar 40 wide
        // and a menu 200 wide, x is 40 - 200 = -160, so the menu spans -160 to 40. The size hint
        // is used because a menu not yet shown has no final width.
        m_menu->popup(m_avatar->mapToGlobal(
            QPoint(m_avatar->width() - m_menu->sizeHint().width(), m_avatar->height())));
    });

    connect(m_login, &QPushButton::clicked, this, [onLogin = std::move(onLogin)] {
        if (onLogin)
            onLogin();
    });
    connect(logout, &QAction::triggered, this, [onLogout = std::move(onLogout)] {
        if (onLogout)
            onLogout();
    });
    // The control does not stretch in the header's row but keeps the size hint of the face that is
    // shown.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_emailChanges = m_signaling.email.listen([this](const auto&) { refresh(); });
    refresh();
}

void AccountButton::refresh() {
    const auto& email = m_signaling.email();
    m_login->setVisible(!email);
    m_avatar->setVisible(email.has_value());
    // After a logout the avatar and its menu keep the old address, but the avatar is hidden; the
    // next login overwrites them before they are seen again.
    if (!email)
        return;
    // The picture is the first letter in capitals: an address that begins with "m" gives "M".
    m_avatar->setIcon(theme::avatarIcon(email->left(1).toUpper(), 17));
    m_avatar->setToolTip(*email);
    m_avatar->setAccessibleName(*email);
    m_menu->setToolTip(*email);
    m_menu->setToolTipsVisible(true);
    m_emailEntry->setText(*email);
}

PermissionWarning::PermissionWarning(std::function<void()> onVerify, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("permissionWarning"));
    setProperty("onGradient", false); // a white strip, also on the session bar
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 8, 8, 8);
    layout->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(theme::iconPixmap(QStringLiteral("warning"), theme::amber, 22, devicePixelRatioF()));
    icon->setAccessibleName(QStringLiteral("Avviso"));
    layout->addWidget(icon, 0, Qt::AlignTop | Qt::AlignLeft);
    // Read once, when the strip is built: the wording and the offer of the settings button stay
    // fixed for its lifetime.
    const ControlUnavailableTexts texts = controlUnavailableTexts(runningDisplaySession());
    auto* text = new QLabel(texts.warning, this);
    text->setAccessibleName(text->text());
    text->setWordWrap(true);
    // The strip is white wherever it is placed, so the text gets its own dark colour instead of
    // one inherited from its surroundings.
    QPalette ink = text->palette();
    ink.setColor(QPalette::WindowText, theme::ink);
    text->setPalette(ink);
    layout->addWidget(text, 1);
    auto* open = theme::textButton(QStringLiteral("Apri impostazioni"), this);
    auto* verify = theme::textButton(QStringLiteral("Verifica"), this);
    layout->addWidget(open);
    layout->addWidget(verify);
    open->setVisible(texts.offersSettings);
    connect(open, &QPushButton::clicked, this, [] { openAccessibilitySettings(); });
    // The strip neither checks the permission nor hides itself; both are left to the owner through
    // onVerify.
    connect(verify, &QPushButton::clicked, this, [onVerify = std::move(onVerify)] {
        if (onVerify)
            onVerify();
    });
}

// Draws the white background by hand, with no outline; the icon, text and buttons are child
// widgets and are painted on top of it.
void PermissionWarning::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

} // namespace corvane
