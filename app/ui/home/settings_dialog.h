#pragma once

#include "core/observable.h"
#include "ui/common/dialogs.h"

#include <QFuture>
#include <QLabel>
#include <QWidget>

#include <optional>

class QCheckBox;
class QLineEdit;
class QVBoxLayout;
class QPushButton;

namespace corvane {

class AppUpdater;
class MethodMessenger;
class UnattendedAccess;

namespace theme {
class Switch;
}

// "Attivo" on pale pink or "Non attivo" on light grey.
class StatusPill : public QLabel {
    Q_OBJECT
public:
    explicit StatusPill(QWidget* parent = nullptr);
    void setActive(bool active);
    bool active() const { return m_active; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_active = false;
};

// Start at login: loads whether it is supported and on, and switches it.
class AutostartSection : public QWidget {
    Q_OBJECT
public:
    explicit AutostartSection(MethodMessenger* messenger, QWidget* parent = nullptr);

    void toggle(bool value);

    bool isSupported() const { return m_isSupported; }
    std::optional<bool> isEnabled() const { return m_isEnabled; }
    bool working() const { return m_working; }
    theme::Switch* toggleSwitch() const { return m_switch; }
    QLabel* description() const { return m_description; }

private:
    void load();
    void refresh();

    MethodMessenger* m_messenger;
    bool m_isSupported = true;
    std::optional<bool> m_isEnabled;
    bool m_working = false;
    QLabel* m_description;
    theme::Switch* m_switch;
};

// Updates: whether the program looks for a new version at start and every day.
class UpdatesSection : public QWidget {
    Q_OBJECT
public:
    explicit UpdatesSection(AppUpdater& updater, QWidget* parent = nullptr);
    theme::Switch* toggleSwitch() const { return m_switch; }

private:
    AppUpdater& m_updater;
    theme::Switch* m_switch;
};

// Unattended access: its state, and setting, changing or removing the password.
class UnattendedSection : public QWidget {
    Q_OBJECT
public:
    explicit UnattendedSection(UnattendedAccess& access, QWidget* parent = nullptr);

    StatusPill* pill() const { return m_pill; }
    QPushButton* passwordButton() const { return m_password; }
    QPushButton* disableButton() const { return m_disable; }
    QLabel* explanation() const { return m_explanation; }
    // On a Wayland desktop only: the opt-in to GNOME's own remote-desktop interfaces for
    // unattended sessions, off by default.
    QCheckBox* gnomeOptIn() const { return m_gnomeOptIn; }
    static QString gnomeOptInText();
    static QString gnomeOptInExplanation();

private:
    void refresh();

    void addGnomeOptIn(QVBoxLayout* column);

    UnattendedAccess& m_access;
    QCheckBox* m_gnomeOptIn = nullptr;
    StatusPill* m_pill;
    QLabel* m_explanation;
    QPushButton* m_password;
    QPushButton* m_disable;
    Subscription m_changes;
};

// Sets or changes the unattended-access password.
class UnattendedPasswordDialog : public BasicDialog {
    Q_OBJECT
public:
    UnattendedPasswordDialog(QWidget* context, UnattendedAccess& access);

    void save();
    QString errorText() const;
    bool working() const { return m_working; }
    QLineEdit* passwordField() const { return m_password; }
    QLineEdit* repeatField() const { return m_repeat; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }

private:
    void setError(const QString& text);

    UnattendedAccess& m_access;
    bool m_working = false;
    QLineEdit* m_password;
    QLineEdit* m_repeat;
    QLabel* m_error;
    QPushButton* m_cancel;
    QPushButton* m_save;
};

// The "Impostazioni" dialog (start at login, updates when an updater is given, unattended
// access); finishes when it closes.
QFuture<void> showSettingsDialog(QWidget* context, UnattendedAccess& access, MethodMessenger* messenger,
                                 AppUpdater* updater = nullptr);
QFuture<void> showUnattendedPasswordDialog(QWidget* context, UnattendedAccess& access);

} // namespace corvane
