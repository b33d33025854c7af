#pragma once

#include "core/observable.h"
#include "ui/common/theme.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace corvane {

class Services;
class Signaling;

// This computer's ID on the brand gradient, its status line and the unattended-access chip.
class ThisDeviceCard : public theme::GradientCard {
    Q_OBJECT
public:
    ThisDeviceCard(Services& services, std::function<void()> onSettings, QWidget* parent = nullptr);

    // The formatted ID, shown once registered; "Connessione…" stands in its place until then.
    QLabel* idLabel() const { return m_id; }
    QLabel* connectingLabel() const { return m_connecting; }
    QLabel* statusLabel() const { return m_status; }
    QToolButton* copyButton() const { return m_copy; }
    QPushButton* accessChip() const { return m_chip; }

private:
    void refresh();

    Services& m_services;
    QLabel* m_id;
    QLabel* m_connecting;
    QLabel* m_status;
    QToolButton* m_copy;
    QPushButton* m_chip;
    Subscription m_idChanges, m_noticeChanges, m_accessChanges;
};

// The card that asks for a remote ID and hands its nine digits to `onConnect`.
class ConnectCard : public theme::Card {
    Q_OBJECT
public:
    explicit ConnectCard(std::function<void(const QString&)> onConnect, QWidget* parent = nullptr);

    QLineEdit* field() const { return m_field; }
    QPushButton* connectButton() const { return m_button; }
    // The line under the field that tells why the typed ID cannot be used (hidden when it can).
    QLabel* problemLabel() const { return m_problem; }
    // True while the field is marked as holding an incomplete ID: from a refused submit to the
    // next edit.
    bool hasProblem() const;
    void submit();

private:
    void setProblem(bool on);

    std::function<void(const QString&)> m_onConnect;
    QLineEdit* m_field;
    QLabel* m_problem;
    QPushButton* m_button;
};

// The account control of the header: "Accedi" when logged out, the avatar with its menu when in.
class AccountButton : public QWidget {
    Q_OBJECT
public:
    AccountButton(Signaling& signaling, std::function<void()> onLogin, std::function<void()> onLogout,
                  QWidget* parent = nullptr);

    QPushButton* loginButton() const { return m_login; }
    QToolButton* avatarButton() const { return m_avatar; }
    QMenu* menu() const { return m_menu; }

private:
    void refresh();

    Signaling& m_signaling;
    QPushButton* m_login;
    QToolButton* m_avatar;
    QMenu* m_menu;
    QAction* m_emailEntry;
    Subscription m_emailChanges;
};

// The strip that tells the user remote control needs the accessibility permission.
class PermissionWarning : public QWidget {
    Q_OBJECT
public:
    explicit PermissionWarning(std::function<void()> onVerify, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace corvane
