#pragma once

#include <QDialog>
#include <QFuture>

class QPushButton;

namespace corvane {

class MethodMessenger;

// The one-time offer to start Corvane at login. Only its two buttons close it: a click outside,
// Escape and the window's close button do nothing.
class AutostartDialog : public QDialog {
    Q_OBJECT
public:
    explicit AutostartDialog(QWidget* parent = nullptr);

    QPushButton* declineButton() const { return m_decline; }
    QPushButton* allowButton() const { return m_allow; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPushButton* m_decline;
    QPushButton* m_allow;
};

// Opens the dialog over `parent` (window-modal) and finishes with the answer: true for
// "Consenti", false for "No, grazie". Cancelled if the dialog goes away unanswered.
QFuture<bool> showAutostartDialog(QWidget* parent);

// The home page's one-time offer after its first frame (Autostart::askOnce with this dialog).
QFuture<void> askAutostartOnce(MethodMessenger* messenger, QWidget* page);

} // namespace corvane
