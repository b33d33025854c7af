#pragma once

#include "desktop/update_checker.h"

#include <QFuture>
#include <QObject>
#include <QString>

namespace corvane {

// The update feed for a signaling server URL: the same host, port, query and fragment, the
// scheme https for wss (http otherwise) and the path of this platform's appcast.
QString updateFeedUrl(const QString& signalingUrl);

// Hands the update checker the feed derived from the signaling server URL and writes what it
// reports to the diagnostic log. One instance lives for the whole run.
class AppUpdater : public QObject, public UpdateListener {
    Q_OBJECT
public:
    explicit AppUpdater(QObject* parent = nullptr);
    ~AppUpdater() override;

    // Registers with the checker and gives it the feed. Never fails: a failure is logged.
    QFuture<void> start();

    // The feed of the server this installation connects to.
    static QString updateFeedUrl();

    UpdateChecker& checker() { return *m_checker; }

    void updateCheckFailed(const QString& message) override;
    void updateAvailable(const AppcastItem& item) override;

private:
    UpdateChecker* m_checker;
};

} // namespace corvane
