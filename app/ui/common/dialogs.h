#pragma once

#include <QDialog>
#include <QFuture>
#include <QString>

#include <optional>

class QAbstractButton;
class QHBoxLayout;
class QIcon;
class QLabel;
class QMouseEvent;
class QPushButton;
class QVBoxLayout;

namespace corvane {

// How long a snack bar stays on screen.
inline constexpr int snackBarDurationMs = 4000;

// Shows `text` in the application-wide snack bar at the bottom of the main window. The snack
// bar shown before is hidden at once; this one hides itself after a few seconds. It belongs to
// the main window, not to `context`, so it outlives the page that showed it.
void showMessage(QWidget* context, const QString& text);
// As showMessage, but over the context's own window: for a dialog that stays open, whose user
// would not see a snack bar on the main window behind it. It lets clicks through to the buttons
// it may cover.
void showMessageOver(QWidget* context, const QString& text);
// The text of the snack bar on screen, or an empty text when none is shown.
QString shownMessage();
// The window the snack bar on screen belongs to, or null when none is shown.
QWidget* shownMessageWindow();

// A yes/no question: true for the confirm button; false for "Annulla", Escape or a click
// outside the dialog.
QFuture<bool> confirm(QWidget* context, const QString& title, const QString& message,
                      const QString& confirmLabel);

// A one-field question: the text with surrounding white space removed, or none when the user
// cancels or dismisses the dialog.
QFuture<std::optional<QString>> promptText(QWidget* context, const QString& title, const QString& label,
                                           const QString& confirmLabel = QStringLiteral("Salva"),
                                           const QString& initialText = {});

// The look every dialog of the application shares: no window-manager frame (so no second title,
// no minimise or maximise), a thin pink border, and the dialog's own header: an optional icon,
// the title in bold, and a close button ("Chiudi") unless `closable` is false. Dragging the
// header moves the dialog. The close button rejects the dialog, as Escape does.
// Returns the header, to be put at the top of the dialog's layout.
class DialogHeader : public QWidget {
    Q_OBJECT
public:
    DialogHeader(QDialog* dialog, const QString& title, bool closable, const QIcon& icon = {});

    QLabel* titleLabel() const { return m_title; }
    // The close button, or null for a dialog that only its buttons end.
    QAbstractButton* closeButton() const { return m_close; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* m_title;
    QAbstractButton* m_close = nullptr;
};

// Gives `dialog` the application's dialog frame (see DialogHeader).
void frameDialog(QDialog* dialog);

// Makes `button` one of a dialog's action buttons: all of them are the same height.
QPushButton* actionButton(QPushButton* button);

// The common frame of the application's dialogs: the header, a content column and a row of
// actions at the bottom right, on white. Deleted when closed.
class BasicDialog : public QDialog {
    Q_OBJECT
public:
    BasicDialog(QWidget* context, const QString& title, int contentWidth, bool closable = true);

    QVBoxLayout* content() const { return m_content; }
    QHBoxLayout* actions() const { return m_actions; }
    QLabel* titleLabel() const { return m_header->titleLabel(); }
    DialogHeader* header() const { return m_header; }
    // Adds an action button at the right end of the actions row.
    void addAction(QPushButton* button);

private:
    DialogHeader* m_header;
    QVBoxLayout* m_content;
    QHBoxLayout* m_actions;
};

// Shows a dialog that behaves modally over the window it belongs to and that a click on that
// window (outside the dialog) dismisses, as Escape does, with reject(). Qt's own modality drops
// such clicks before anyone sees them, so the dialog is shown without it and a filter blocks the
// windows below instead.
void openDismissible(QDialog* dialog);

// The top-level window a dialog or snack bar for `context` belongs to: the window of the context,
// or, for a context inside a dialog, the main window below it; the application's main window
// when there is no context.
QWidget* hostWindow(QWidget* context);

} // namespace corvane
