/*
 * Builds one form that serves both login and registration, and runs the request it submits. Two
 * flags drive it, the mode and whether a request is running; refresh() derives the visible rows,
 * the button states and the dialog size from them, so it must follow a change of either. submit()
 * checks the input, sets the working flag and starts the asynchronous call, whose continuations
 * clear the flag and either close the dialog or leave the form usable again.
 */
#include "ui/home/login_dialog.h"

#include "core/async.h"
#include "signaling/signaling.h"
#include "ui/common/theme.h"
#include "ui/viewer/viewer_widgets.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace corvane {
LoginDialog::LoginDialog(QWidget* context, Signaling& signaling)
    : BasicDialog(context, QStringLiteral("Account Corvane"), 380), m_signaling(signaling) {
    auto* segments = new QHBoxLayout;
    QButtonGroup* group =
        theme::segmentedSelector({QStringLiteral("Accedi"), QStringLiteral("Registrati")}, segments, this);
    m_loginSegment = static_cast<QPushButton*>(group->button(0));
    m_registerSegment = static_cast<QPushButton*>(group->button(1));
    m_loginSegment->setChecked(true);
    content()->addLayout(segments);
    content()->addSpacing(4);

    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("email"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    content()->addWidget(theme::fieldLabel(QStringLiteral("Email"), m_email, this));
    content()->addWidget(m_email);

    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    content()->addWidget(theme::fieldLabel(QStringLiteral("Password"), m_password, this));
    content()->addWidget(m_password);
    m_hint = new QLabel(QStringLiteral("Almeno 8 caratteri"), this);
    QPalette muted = m_hint->palette();
    muted.setColor(QPalette::WindowText, theme::muted);
    m_hint->setPalette(muted);
    content()->addWidget(m_hint);

    m_repeatRow = new QWidget(this);
    auto* repeat = new QVBoxLayout(m_repeatRow);
    repeat->setContentsMargins(0, 0, 0, 0);
    repeat->setSpacing(12);
    m_repeat = new QLineEdit(m_repeatRow);
    m_repeat->setObjectName(QStringLiteral("repeat"));
    m_repeat->setEchoMode(QLineEdit::Password);
    m_repeat->setInputMethodHints(m_password->inputMethodHints());
    repeat->addWidget(theme::fieldLabel(QStringLiteral("Ripeti la password"), m_repeat, m_repeatRow));
    repeat->addWidget(m_repeat);
    content()->addWidget(m_repeatRow);

    m_error = theme::formError(this);
    m_error->setObjectName(QStringLiteral("error"));
    content()->addWidget(m_error);

    m_cancel = theme::textButton(QStringLiteral("Annulla"), this);
    // QDialog makes its buttons auto-default, so Enter in a field could click this one and discard
    // the form. Enter is handled by the returnPressed connections instead.
    m_cancel->setAutoDefault(false);
    m_main = new QPushButton(this);
    m_main->setAutoDefault(false);
    m_main->setMinimumWidth(140);
    // The spinner sits inside the main button, in place of the label that refresh() removes while
    // a request runs.
    m_spinner = new Spinner(Qt::white, 18, m_main);
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* mainLayout = new QHBoxLayout(m_main);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    addAction(m_cancel);
    addAction(m_main);

    // The segments' state, not their clicks: a screen reader's toggle action changes the state alone.
    connect(m_loginSegment, &QPushButton::toggled, this, [this](bool on) {
        // setRegisterMode() checks the segment itself, which fires this signal again; comparing
        // with the mode already stored ends the loop.
        if (on && m_registerMode)
            setRegisterMode(false);
    });
    connect(m_registerSegment, &QPushButton::toggled, this, [this](bool on) {
        if (on && !m_registerMode)
            setRegisterMode(true);
    });
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        // When registering, the repeat field still has to be filled in, so Enter submits from
        // there instead.
        if (!m_registerMode)
            submit();
    });
    connect(m_repeat, &QLineEdit::returnPressed, this, &LoginDialog::submit);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_main, &QPushButton::clicked, this, &LoginDialog::submit);
    refresh();
}

QString LoginDialog::errorText() const {
    // isHidden() reports only the label's own flag, so the text is also returned while the dialog
    // itself is not on screen.
    return m_error->isHidden() ? QString() : m_error->text();
}

void LoginDialog::setError(const QString& text) {
    m_error->setText(text);
    m_error->setAccessibleName(text);
    m_error->setVisible(!text.isEmpty());
}

void LoginDialog::setRegisterMode(bool value) {
    // Stored before the segment is checked, so that the toggled handlers find the mode already up
    // to date and do nothing.
    m_registerMode = value;
    (value ? m_registerSegment : m_loginSegment)->setChecked(true);
    setError(QString());
    refresh();
}

void LoginDialog::refresh() {
    m_hint->setVisible(m_registerMode);
    m_repeatRow->setVisible(m_registerMode);
    m_cancel->setEnabled(!m_working);
    m_main->setEnabled(!m_working);
    m_spinner->setVisible(m_working);
    const QString label = m_registerMode ? QStringLiteral("Crea account") : QStringLiteral("Accedi");
    m_main->setText(m_working ? QString() : label);
    // The visible text is empty while working, so the accessible name keeps telling a screen
    // reader what the button does.
    m_main->setAccessibleName(label);
    adjustSize();
}

void LoginDialog::submit() {
    // Disabling the button is not enough: Enter in a field also leads here and would start a
    // second request.
    if (m_working)
        return;
    // Only the email is trimmed; spaces in a password are part of it.
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text();
    if (m_registerMode && password != m_repeat->text()) {
        setError(QStringLiteral("Le password non coincidono"));
        return;
    }
    m_working = true;
    setError(QString());
    refresh();
    QFuture<void> call =
        m_registerMode ? m_signaling.registerAccount(email, password) : m_signaling.login(email, password);
    // With the dialog as context, the continuations run in its thread and are dropped if it is
    // destroyed before the reply.
    call.then(this,
              [this] {
                  m_working = false;
                  refresh();
                  accept();
              })
        .onFailed(this,
                  [this](const SignalingError& e) {
                      m_working = false;
                      // Set before refresh(), whose adjustSize() then makes room for the message;
                      // setError() does not resize the dialog.
                      setError(e.message());
                      refresh();
                  })
        .onFailed(this, [this] {
            // Not a failure of the request itself: nothing to show, but the form works again.
            m_working = false;
            refresh();
        });
}

QFuture<void> showLoginDialog(QWidget* context, Signaling& signaling) {
    auto* dialog = new LoginDialog(context, signaling);
    Completer<void> closed;
    // The future finishes when the dialog object is destroyed, so it tells that the dialog is
    // gone, not whether the login succeeded. The lambda's copy of the completer outlives this
    // function.
    QObject::connect(dialog, &QObject::destroyed, [closed] { closed.finish(); });
    openDismissible(dialog);
    dialog->emailField()->setFocus();
    return closed.future();
}

} // namespace corvane
