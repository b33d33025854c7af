#pragma once

#include "ui/common/dialogs.h"

#include <QFuture>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace corvane {

class Signaling;
class Spinner;

// Logs in to an account or creates one. Closes on success; shows the server's text under the
// fields on failure and keeps what was typed.
class LoginDialog : public BasicDialog {
    Q_OBJECT
public:
    LoginDialog(QWidget* context, Signaling& signaling);

    void setRegisterMode(bool value);
    void submit();

    bool registerMode() const { return m_registerMode; }
    bool working() const { return m_working; }
    QString errorText() const;

    QLineEdit* emailField() const { return m_email; }
    QLineEdit* passwordField() const { return m_password; }
    QLineEdit* repeatField() const { return m_repeat; }
    QPushButton* mainButton() const { return m_main; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* loginSegment() const { return m_loginSegment; }
    QPushButton* registerSegment() const { return m_registerSegment; }
    QLabel* hintLabel() const { return m_hint; }

private:
    void refresh();
    void setError(const QString& text);

    Signaling& m_signaling;
    bool m_registerMode = false;
    bool m_working = false;
    QPushButton* m_loginSegment;
    QPushButton* m_registerSegment;
    QLineEdit* m_email;
    QLineEdit* m_password;
    QLabel* m_hint;
    QWidget* m_repeatRow;
    QLineEdit* m_repeat;
    QLabel* m_error;
    QPushButton* m_cancel;
    QPushButton* m_main;
    Spinner* m_spinner;
};

// Opens the login dialog (a click outside closes it); finishes when it closes.
QFuture<void> showLoginDialog(QWidget* context, Signaling& signaling);

} // namespace corvane
