#pragma once

#include <QDialog>
#include <QFuture>
#include <QString>

#include <optional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace corvane {

// Shows `text` in the application-wide snack bar at the bottom of the main window. The snack
// bar shown before is hidden at once; this one hides itself after a few seconds. It belongs to
// the main window, not to `context`, so it outlives the page that showed it.
void showMessage(QWidget* context, const QString& text);
// The text of the snack bar on screen, or an empty text when none is shown.
QString shownMessage();

// A yes/no question: true for the confirm button; false for "Annulla", Escape or a click
// outside the dialog.
QFuture<bool> confirm(QWidget* context, const QString& title, const QString& message,
                      const QString& confirmLabel);

// A one-field question: the text with surrounding white space removed, or none when the user
// cancels or dismisses the dialog.
QFuture<std::optional<QString>> promptText(QWidget* context, const QString& title, const QString& label,
                                           const QString& confirmLabel = QStringLiteral("Salva"),
                                           const QString& initialText = {});

// The common frame of the application's dialogs: a title, a content column and a row of actions
// at the bottom right, on white. Deleted when closed.
class BasicDialog : public QDialog {
    Q_OBJECT
public:
    BasicDialog(QWidget* context, const QString& title, int contentWidth);

    QVBoxLayout* content() const { return m_content; }
    QHBoxLayout* actions() const { return m_actions; }
    QLabel* titleLabel() const { return m_title; }

private:
    QLabel* m_title;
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
