#pragma once

#include "core/observable.h"

#include <QDialog>
#include <QFuture>

#include <memory>

class QPushButton;

namespace corvane {

class MethodMessenger;
class PeerSession;

// The one-time offer to start Corvane at login. A click outside does not close it; "No, grazie",
// Escape and the header's close button answer no, "Consenti" yes.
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

// The offer over `parent` while no hosted session runs: a session that starts closes it (it would
// stand over the shared picture, where the technician could answer it), and it comes back
// reofferDelayMs after the session has ended. Finishes with the answer, as showAutostartDialog.
QFuture<bool> offerAutostart(QWidget* parent, Observable<std::shared_ptr<PeerSession>>& session);
inline constexpr int reofferDelayMs = 2000;

// The home page's one-time offer after its first frame (Autostart::askOnce with that offer).
QFuture<void> askAutostartOnce(MethodMessenger* messenger, QWidget* page,
                               Observable<std::shared_ptr<PeerSession>>& session);

} // namespace corvane
