#pragma once

#include <QScrollArea>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace corvane {

class Spinner;

// The viewer page's body while a host asks for its unattended-access password: the device's
// password, "Memorizza nella mia rubrica" (offered only to a logged-in technician) and
// "Collegati", which shows a spinner instead of its label while the proof is on its way. Enter in
// the field and the button both emit submitted().
class PasswordCard : public QScrollArea {
    Q_OBJECT
public:
    PasswordCard(bool offerRemember, bool remember, QWidget* parent = nullptr);

    QLineEdit* field() const { return m_password; }
    QCheckBox* rememberBox() const { return m_rememberBox; }
    QPushButton* connectButton() const { return m_connect; }
    // While submitting, nothing can be changed or sent again.
    void setSubmitting(bool submitting);

signals:
    void submitted();
    void rememberChanged(bool remember);

private:
    QLineEdit* m_password;
    QCheckBox* m_rememberBox = nullptr;
    QPushButton* m_connect;
    Spinner* m_spinner;
};

} // namespace corvane
