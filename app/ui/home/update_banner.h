#pragma once

#include "core/observable.h"
#include "desktop/updater.h"

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane {

// What the home page's update strip shows for an update's status: a rule without widgets.
struct UpdateBannerContent {
    enum class Action { install, later, restart, retry };
    bool visible = false;
    QString title;
    QString text;
    int progress = -1; // 0–100 while downloading; -1: no bar; 101: busy without a measure
    QList<Action> actions;
    bool operator==(const UpdateBannerContent&) const = default;
};
UpdateBannerContent updateBannerContent(const UpdateStatus& status);

// The strip above the home page's cards that offers a newer version and follows it through the
// download, the check and the installation.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBanner(AppUpdater& updater, QWidget* parent = nullptr);

    QLabel* title() const { return m_title; }
    QLabel* text() const { return m_text; }
    QProgressBar* progressBar() const { return m_progress; }
    QPushButton* installButton() const { return m_install; }
    QPushButton* laterButton() const { return m_later; }
    QPushButton* restartButton() const { return m_restart; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    AppUpdater& m_updater;
    QLabel* m_title;
    QLabel* m_text;
    QProgressBar* m_progress;
    QPushButton* m_install;
    QPushButton* m_later;
    QPushButton* m_restart;
    Subscription m_status;
};

} // namespace corvane
