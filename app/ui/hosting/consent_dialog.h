#pragma once

#include "core/async.h"
#include "core/observable.h"

#include <QDialog>
#include <QFuture>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;

namespace corvane {

struct IncomingRequest;

// Asks the user whether the requester may see this screen. Counts down from 30 seconds and closes
// by itself without an answer at zero, or as soon as the request is settled; a click outside it or
// Escape does not close it.
class ConsentDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int countdownSeconds = 30;

    // `tick` is the countdown's step; tests shorten it.
    ConsentDialog(std::shared_ptr<IncomingRequest> request, QWidget* parent = nullptr,
                  std::chrono::milliseconds tick = std::chrono::seconds(1));
    ~ConsentDialog() override;

    // True accept, false decline, none no answer (countdown over, request settled).
    QFuture<std::optional<bool>> result() const;
    int remaining() const { return m_remaining; }
    QPushButton* acceptButton() const { return m_accept; }
    QPushButton* declineButton() const { return m_decline; }
    QLabel* identityLabel() const { return m_identity; }
    QLabel* deviceLabel() const { return m_device; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void onTick();
    void close(std::optional<bool> answer);
    void updateDeclineText();

    std::shared_ptr<IncomingRequest> m_request;
    int m_remaining = countdownSeconds;
    QTimer* m_ticker;
    QLabel* m_device;
    QLabel* m_identity;
    QPushButton* m_decline;
    QPushButton* m_accept;
    Completer<std::optional<bool>> m_answer;
};

// Opens the dialog window-modally over `context` and finishes with its result.
QFuture<std::optional<bool>> showConsentDialog(QWidget* context, std::shared_ptr<IncomingRequest> request,
                                               std::chrono::milliseconds tick = std::chrono::seconds(1));

// The identity line: the e-mail and a non-empty name joined by " · "; empty when neither.
QString consentIdentity(const IncomingRequest& request);

} // namespace corvane
