/*
 * Assembles the settings dialog from independent sections and provides the password dialog that
 * one of them opens. The sections for automatic start and unattended access each have a refresh()
 * that redraws the widgets from the current state, so handlers change the state and let refresh()
 * show it. Automatic start is read and written through asynchronous calls, with a working flag
 * that blocks input in between, while the update switch and the GNOME checkbox store a choice at
 * once. Setting a switch from code also emits its toggled signal, so the order of assignments,
 * refreshes and connections matters.
 */
#include "ui/home/settings_dialog.h"

#include "core/async.h"
#include "core/display_session.h"
#include "core/method_channel.h"
#include "core/preferences.h"
#include "desktop/autostart.h"
#include "desktop/updater.h"
#include "hosting/screen_access.h"
#include "hosting/unattended.h"
#include "ui/common/platform_texts.h"
#include "ui/common/theme.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane {
namespace {

// Finishes when the dialog object is destroyed, whichever button or gesture closed it, and carries
// no result. Call it before opening the dialog, so that the connection exists before anything can
// close it.
QFuture<void> whenClosed(QDialog* dialog) {
    Completer<void> closed;
    QObject::connect(dialog, &QObject::destroyed, [closed] { closed.finish(); });
    return closed.future();
}

QLabel* mutedText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, theme::muted);
    label->setPalette(p);
    return label;
}

// Shared by both password fields, so that the same keyboard hints apply to the password and its
// repetition. An automatic change in only one of them would make the two differ.
QLineEdit* hiddenField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    // Typed exactly: no prediction, no automatic dashes or quotes.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData |
                               Qt::ImhNoAutoUppercase);
    return field;
}

} // namespace

StatusPill::StatusPill(QWidget* parent) : QLabel(parent) {
    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    font.setPixelSize(12);
    setFont(font);
    // Leaves room around the text for the rounded ends that paintEvent() draws; the label's size
    // hint includes these margins.
    setContentsMargins(10, 3, 10, 3);
    // Gives the pill a text and colours from the start, before its owner knows the real state.
    setActive(false);
}

void StatusPill::setActive(bool active) {
    m_active = active;
    setText(active ? QStringLiteral("Attivo") : QStringLiteral("Non attivo"));
    // Follows the text at each change, so that a screen reader does not announce the previous
    // state.
    setAccessibleName(text());
    QPalette p = palette();
    p.setColor(QPalette::WindowText, active ? theme::magenta : theme::muted);
    setPalette(p);
}

void StatusPill::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_active ? theme::primaryContainer : theme::greyFill);
        const QRectF r(rect());
        // A radius of half the height turns the short sides into half circles: a pill 22 pixels
        // high gets a radius of 11.
        painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    QLabel::paintEvent(event);
}

AutostartSection::AutostartSection(MethodMessenger* messenger, QWidget* parent)
    : QWidget(parent), m_messenger(messenger) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(theme::label(QStringLiteral("Avvio automatico"), 16, QFont::DemiBold, this));
    m_description = mutedText(QString(), this);
    texts->addWidget(m_description);
    row->addLayout(texts, 1);
    m_switch = new theme::Switch(this);
    m_switch->setAccessibleName(QStringLiteral("Avvio automatico"));
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    // The state, not the click, so that a screen reader's toggle action switches it too; the
    // state shown after a refresh is not a choice of the user.
    connect(m_switch, &theme::Switch::toggled, this, [this](bool checked) {
        // Only a real choice passes. A change made by refresh() either happens while a call is
        // running or matches the stored value, and an unknown value counts as off, as it does in
        // refresh().
        if (!m_working && checked != m_isEnabled.value_or(false))
            toggle(checked);
    });
    // Shows the section in its not yet known state first, because load() answers later.
    refresh();
    load();
}

// Two questions in sequence: whether automatic start is supported here and, only if so, whether it
// is on. unwrap() flattens the future returned by the first step, so the next step receives the
// plain bool, and a failure of either call reaches the handler at the end.
void AutostartSection::load() {
    Autostart::supported(m_messenger)
        .then(this,
              [this](bool supported) {
                  m_isSupported = supported;
                  // Without support the second question is skipped and false is stored. The value
                  // is then known, but the switch stays disabled because m_isSupported is false.
                  return supported ? Autostart::enabled(m_messenger) : QtFuture::makeReadyFuture(false);
              })
        .unwrap()
        .then(this,
              [this](bool enabled) {
                  m_isEnabled = enabled;
                  refresh();
              })
        .onFailed(this, [this] {
            // Not known: the switch stays off and disabled.
            refresh();
        });
}

void AutostartSection::refresh() {
    m_description->setText(m_isSupported ? QStringLiteral("Avvia Corvane all'accensione del computer.")
                                         : autostartUnavailableText());
    // This can emit toggled, so m_isEnabled and m_working must be up to date before refresh() is
    // called; otherwise the handler would take the change for a user's choice and start another
    // call.
    m_switch->setChecked(m_isEnabled.value_or(false));
    m_switch->setEnabled(m_isSupported && !m_working && m_isEnabled.has_value());
}

// The switch shows the stored state, not the requested one, until the reply comes. Turning it on
// from off: the flag is set, refresh() puts the switch back to off, and that signal is ignored
// because of the flag. The reply then stores true and refresh() moves the switch to on, which now
// matches the stored value.
void AutostartSection::toggle(bool value) {
    m_working = true;
    refresh();
    Autostart::set(m_messenger, value)
        .then(this,
              [this](bool state) {
                  // The state reported by the call is stored, not the value asked for, so the
                  // switch shows what is really in force.
                  m_isEnabled = state;
                  m_working = false;
                  refresh();
              })
        .onFailed(this,
                  [this](const MethodCallError& e) {
                      showMessage(
                          this,
                          QStringLiteral("Impossibile modificare l'avvio automatico: %1").arg(e.message()));
                      // m_isEnabled was not touched, so the switch keeps showing the state from
                      // before the attempt.
                      m_working = false;
                      refresh();
                  })
        .onFailed(this, [this] {
            m_working = false;
            refresh();
        });
}

UpdatesSection::UpdatesSection(AppUpdater& updater, QWidget* parent) : QWidget(parent), m_updater(updater) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(theme::label(QStringLiteral("Aggiornamenti automatici"), 16, QFont::DemiBold, this));
    texts->addWidget(mutedText(
        QStringLiteral("Cerca una nuova versione di Corvane all'avvio e una volta al giorno."), this));
    row->addLayout(texts, 1);
    m_switch = new theme::Switch(this);
    m_switch->setAccessibleName(QStringLiteral("Aggiornamenti automatici"));
    // Set before the signal is connected, so that showing the stored choice does not write it
    // back.
    m_switch->setChecked(m_updater.automaticChecks());
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    // The state, not the click: a screen reader's toggle action changes the state alone.
    connect(m_switch, &theme::Switch::toggled, this,
            [this](bool checked) { m_updater.setAutomaticChecks(checked); });
}

UnattendedSection::UnattendedSection(UnattendedAccess& access, QWidget* parent)
    : QWidget(parent), m_access(access) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* heading = new QHBoxLayout;
    heading->addWidget(theme::label(QStringLiteral("Accesso non presidiato"), 16, QFont::DemiBold, this));
    heading->addStretch();
    m_pill = new StatusPill(this);
    heading->addWidget(m_pill);
    column->addLayout(heading);
    m_explanation = mutedText(QString(), this);
    column->addWidget(m_explanation);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_password = theme::outlinedButton(QString(), this);
    m_password->setIcon(theme::icon(QStringLiteral("key"), theme::magenta));
    m_password->setAutoDefault(false);
    m_disable = theme::textButton(QStringLiteral("Disattiva"), this);
    m_disable->setAutoDefault(false);
    buttons->addWidget(m_password);
    buttons->addWidget(m_disable);
    buttons->addStretch();
    column->addSpacing(4);
    column->addLayout(buttons);
    // The opt-in concerns GNOME on Wayland, so it is left out in other display sessions. The check
    // runs once, while the section is built.
    if (runningDisplaySession() == DisplaySession::wayland)
        addGnomeOptIn(column);

    connect(m_password, &QPushButton::clicked, this,
            [this] { showUnattendedPasswordDialog(this, m_access); });
    connect(m_disable, &QPushButton::clicked, this, [this] {
        // The answer arrives later; with the section as context, it is ignored if the settings
        // were closed in the meantime.
        confirm(this, QStringLiteral("Disattivare l'accesso non presidiato?"),
                QStringLiteral("Le password salvate dai tecnici non funzioneranno più."),
                QStringLiteral("Disattiva"))
            .then(this, [this](bool yes) {
                if (yes)
                    m_access.disable();
            });
    });
    // The buttons do not update the section themselves. Both a new password and a deactivation
    // reach it through this listener, as would a change made elsewhere in the program.
    m_changes = m_access.addListener([this] { refresh(); });
    refresh();
}

void UnattendedSection::addGnomeOptIn(QVBoxLayout* column) {
    m_gnomeOptIn = new QCheckBox(gnomeOptInText(), this);
    m_gnomeOptIn->setAccessibleName(m_gnomeOptIn->text());
    // A preference that was never stored counts as off, so this access has to be chosen
    // explicitly. The box is set before its signal is connected, so opening the settings writes
    // nothing.
    m_gnomeOptIn->setChecked(
        Preferences::open()->getBool(QString::fromLatin1(gnomeUnattendedPref)).value_or(false));
    auto* explanation = mutedText(gnomeOptInExplanation(), this);
    explanation->setAccessibleName(explanation->text());
    column->addSpacing(8);
    column->addWidget(m_gnomeOptIn);
    column->addWidget(explanation);
    connect(m_gnomeOptIn, &QCheckBox::toggled, this,
            [](bool on) { Preferences::open()->setBool(QString::fromLatin1(gnomeUnattendedPref), on); });
}

QString UnattendedSection::gnomeOptInText() {
    return QStringLiteral("Consenti l'accesso non presidiato su GNOME (Wayland)");
}

QString UnattendedSection::gnomeOptInExplanation() {
    return QStringLiteral(
        "Su questo desktop ogni sessione va approvata anche nella finestra di condivisione del "
        "desktop, e nessuno può farlo se al computer non c'è nessuno. Con questa opzione le sessioni "
        "aperte con la password di accesso non presidiato usano le funzioni di controllo remoto di "
        "GNOME, che non chiedono nulla: chi conosce la password vede e usa questo computer. Il "
        "pannello di Corvane resta visibile durante la sessione.");
}

void UnattendedSection::refresh() {
    const bool enabled = m_access.enabled();
    m_pill->setActive(enabled);
    m_explanation->setText(
        enabled ? QStringLiteral("I tecnici che conoscono la password possono collegarsi senza conferma.")
                : QStringLiteral(
                      "Imposta una password per permettere ai tecnici di collegarsi senza che qualcuno "
                      "accetti la richiesta."));
    m_password->setText(enabled ? QStringLiteral("Cambia password") : QStringLiteral("Imposta password"));
    // With no password set there is nothing to turn off, so the button disappears.
    m_disable->setVisible(enabled);
}

UnattendedPasswordDialog::UnattendedPasswordDialog(QWidget* context, UnattendedAccess& access)
    : BasicDialog(context, QStringLiteral("Accesso non presidiato"), 400), m_access(access) {
    auto* intro = new QLabel(
        QStringLiteral("Con questa password un tecnico potrà collegarsi a questo computer senza che "
                       "nessuno accetti la richiesta. Durante la sessione la barra di avviso resta "
                       "comunque visibile."),
        this);
    intro->setWordWrap(true);
    content()->addWidget(intro);
    m_password = hiddenField(this);
    content()->addWidget(theme::fieldLabel(QStringLiteral("Nuova password"), m_password, this));
    content()->addWidget(m_password);
    m_repeat = hiddenField(this);
    content()->addWidget(theme::fieldLabel(QStringLiteral("Ripeti la password"), m_repeat, this));
    content()->addWidget(m_repeat);
    m_error = theme::formError(this);
    content()->addWidget(m_error);

    m_cancel = theme::textButton(QStringLiteral("Annulla"), this);
    m_cancel->setAutoDefault(false);
    m_save = new QPushButton(QStringLiteral("Salva"), this);
    m_save->setAutoDefault(false);
    addAction(m_cancel);
    addAction(m_save);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &UnattendedPasswordDialog::save);
    // Enter saves from the second field only, once both have had their turn.
    connect(m_repeat, &QLineEdit::returnPressed, this, &UnattendedPasswordDialog::save);
}

QString UnattendedPasswordDialog::errorText() const {
    return m_error->isHidden() ? QString() : m_error->text();
}

void UnattendedPasswordDialog::setError(const QString& text) {
    m_error->setText(text);
    m_error->setAccessibleName(text);
    m_error->setVisible(!text.isEmpty());
    // The message changes the height of the content and no refresh follows here, so the dialog is
    // resized at once.
    adjustSize();
}

void UnattendedPasswordDialog::save() {
    // Enter in the repeat field gets here even with the Save button disabled, so the flag is what
    // stops a second call.
    if (m_working)
        return;
    const QString password = m_password->text();
    // The length is tested before the repetition, so two equal passwords of 7 characters report
    // the length, and an empty field does too. size() counts UTF-16 units, so a character outside
    // the basic plane counts as two.
    if (password.size() < 8) {
        setError(QStringLiteral("La password deve avere almeno 8 caratteri"));
        return;
    }
    if (password != m_repeat->text()) {
        setError(QStringLiteral("Le password non coincidono"));
        return;
    }
    m_working = true;
    m_cancel->setEnabled(false);
    m_save->setEnabled(false);
    // A failure leaves the dialog open with both buttons disabled; there is nothing to retry here.
    m_access.setPassword(password).then(this, [this] { accept(); });
}

QFuture<void> showUnattendedPasswordDialog(QWidget* context, UnattendedAccess& access) {
    auto* dialog = new UnattendedPasswordDialog(context, access);
    QFuture<void> closed = whenClosed(dialog);
    openDismissible(dialog);
    dialog->passwordField()->setFocus();
    return closed;
}

// The sections are children of the dialog and are destroyed with it, but they keep using the
// access object, the messenger and the updater, which must therefore outlive it.
QFuture<void> showSettingsDialog(QWidget* context, UnattendedAccess& access, MethodMessenger* messenger,
                                 AppUpdater* updater) {
    auto* dialog = new BasicDialog(context, QStringLiteral("Impostazioni"), 440);
    dialog->content()->setSpacing(16);
    const auto divide = [dialog] {
        auto* divider = new QFrame(dialog);
        divider->setProperty("divider", true);
        dialog->content()->addWidget(divider);
    };
    dialog->content()->addWidget(new AutostartSection(messenger, dialog));
    divide();
    // Without an updater both the section and the divider after it are skipped, so two dividers
    // never end up next to each other.
    if (updater) {
        dialog->content()->addWidget(new UpdatesSection(*updater, dialog));
        divide();
    }
    dialog->content()->addWidget(new UnattendedSection(access, dialog));
    auto* close = new QPushButton(QStringLiteral("Chiudi"), dialog);
    close->setAutoDefault(false);
    dialog->addAction(close);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    QFuture<void> closed = whenClosed(dialog);
    openDismissible(dialog);
    return closed;
}

} // namespace corvane
