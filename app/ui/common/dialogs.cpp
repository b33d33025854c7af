/*
 * Shows the application's short messages and its dialogs. A message goes to a host window as a
 * floating bar; one static guarded pointer holds the current bar, so a new one replaces the old,
 * and a timer ends the last. Dialogs get a shared header, a drawn outline and an application-wide
 * event filter that stands in for modality. confirm and promptText build such a dialog, connect
 * its closing signals to a Completer, open it and return the future at once, so the caller carries
 * on while the user decides.
 */
#include "ui/common/dialogs.h"

#include "core/async.h"
#include "ui/common/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>

namespace corvane {
namespace {

// The floating snack bar: a dark rounded strip near the bottom edge of the main window.
class SnackBar : public QWidget {
public:
    SnackBar(QWidget* host, const QString& text) : QWidget(host), m_host(host) {
        setObjectName(QStringLiteral("snackBar"));
        setAccessibleName(text);
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 12, 16, 12);
        m_label = new QLabel(text, this);
        m_label->setWordWrap(true);
        QPalette p = m_label->palette();
        p.setColor(QPalette::WindowText, Qt::white);
        m_label->setPalette(p);
        layout->addWidget(m_label);
        // The host's resize events drive place() from here on. The label must already be in the
        // layout, because place() asks the layout for its height.
        host->installEventFilter(this);
        place();
        raise();
        show();
        // The bar does not take the focus, so this event is what announces it to a screen reader.
        QAccessibleEvent shown(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&shown);
        // With `this` as context, a bar that is replaced early takes its pending timer with it.
        QTimer::singleShot(snackBarDurationMs, this, [this] { dismiss(); });
    }

    QString text() const { return m_label->text(); }

    void dismiss() {
        // Hiding is immediate but deletion waits for the event loop, so the shared pointer can
        // still name a hidden bar for a moment. Readers of that pointer test isVisible() for this
        // reason.
        hide();
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // LayoutRequest counts too: the cards that place() avoids can change while the window
        // keeps its size.
        if (watched == m_host && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
            place();
        // A child added later would be stacked above the bar. The raise waits for the event loop
        // because ChildAdded arrives while the child may still be under construction.
        if (watched == m_host && event->type() == QEvent::ChildAdded)
            QTimer::singleShot(0, this, [this] { raise(); });
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::ink);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    // The wrapped label makes the height depend on the width. A layout without such a dependency
    // answers -1, and its size hint is used instead.
    int heightFor(int width) const {
        return layout()->heightForWidth(width) > 0 ? layout()->heightForWidth(width)
                                                   : layout()->sizeHint().height();
    }

    // Centred near the bottom edge, but clear of the cards that float over a screen there (the
    // chat and the transfers over the remote screen): beside them when there is room, else above.
    void place() {
        const int margin = 12;
        // A host 1000 wide gives 560, starting at x = 220; a host 400 wide gives 400 - 24 = 376,
        // starting at x = 12.
        int width = std::min(560, m_host->width() - 2 * margin);
        QRect bar((m_host->width() - width) / 2, m_host->height() - heightFor(width) - margin, width,
                  heightFor(width));
        QList<QRect> cards;
        // A widget at any depth opts in by setting the property. Its position is mapped to the
        // host, since its own coordinates are relative to its parent.
        for (QWidget* w : m_host->findChildren<QWidget*>())
            if (w != this && w->property("keepsSnackBarClear").toBool() && w->isVisible())
                cards << QRect(w->mapTo(m_host, QPoint(0, 0)), w->size());
        // left and right bound the strip still free beside the cards; each card on the right can
        // only narrow it.
        int left = margin;
        int right = m_host->width() - margin;
        bool above = false;
        for (const QRect& card : cards) {
            if (card.bottom() < bar.top())
                continue;
            // A card on the right leaves room on its left; one that reaches further left does not.
            if (card.left() > m_host->width() / 3)
                right = std::min(right, card.left() - margin);
            else
                above = true;
        }
        // Below 240 pixels the strip counts as too narrow. In a host 700 wide, a card at x = 300
        // leaves 288 - 12 = 276 and the bar stays beside it; one at x = 250 leaves 226 and the bar
        // goes above.
        if (above || right - left < 240) {
            // No room beside them: above them, and above whatever it would cover there in turn
            // (the panel's chat input stands just above its controls).
            for (bool moved = true; moved;) {
                // Moving clear of one card can land the bar on another, so the pass repeats until
                // nothing moves. Each move goes strictly upwards (a card top at 700 puts the bar's
                // bottom at 688), so a card once cleared is not met again and the loop ends.
                // Horizontal positions are not compared here.
                moved = false;
                for (const QRect& card : cards)
                    if (card.bottom() >= bar.top() && card.top() <= bar.bottom()) {
                        bar.moveBottom(card.top() - margin);
                        moved = true;
                    }
            }
        } else if (bar.right() > right) {
            // Host 1200 wide, card at x = 800: right becomes 788 and the free strip is 776 wide.
            // The bar keeps its 560 and moves from x = 320 to 12 + (776 - 560) / 2 = 120. The
            // height is asked again because a narrower bar may wrap onto more lines.
            width = std::min(width, right - left);
            bar = QRect(left + (right - left - width) / 2, m_host->height() - heightFor(width) - margin,
                        width, heightFor(width));
        }
        setGeometry(bar);
    }

    QWidget* m_host;
    QLabel* m_label;
};

// The bar is a child of its host and can be destroyed with it; the QPointer then turns null
// instead of dangling.
QPointer<SnackBar>& currentSnackBar() {
    static QPointer<SnackBar> current;
    return current;
}

// Blocks input to the windows below a dismissible dialog; a press on one of them dismisses it.
class OutsideClickBarrier : public QObject {
public:
    // The dialog owns the barrier, so the filter goes when the dialog does. The walk collects each
    // window below: for a dialog opened from another dialog, both that one and the main window. A
    // dialog without a parent blocks nothing.
    explicit OutsideClickBarrier(QDialog* dialog) : QObject(dialog), m_dialog(dialog) {
        for (QWidget* w = dialog->parentWidget(); w; w = w->window()->parentWidget())
            m_blocked << w->window();
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter sees the events of the whole application, so it sorts by type first.
        // Painting, timers and the rest pass, and the blocked windows keep updating.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::TouchBegin:
            break;
        default:
            return false;
        }
        // Input also passes through here on its way to the native QWindow object, which is not a
        // QWidget; it is let through and judged when it reaches the widget.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !m_dialog || !m_dialog->isVisible() || !isBlocked(widget->window()))
            return false;
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin) {
            // Reject after the event has been dropped, not while Qt is still delivering it.
            QTimer::singleShot(0, m_dialog, [d = m_dialog] {
                if (d)
                    d->reject();
            });
        }
        // Dropping the event keeps the click that dismisses the dialog from also pressing a button
        // underneath. Keys, moves and releases are swallowed without dismissing.
        return true;
    }

private:
    bool isBlocked(QWidget* window) const {
        // A window destroyed in the meantime leaves a null entry, which matches no live window.
        for (const auto& w : m_blocked)
            if (w == window)
                return true;
        return false;
    }

    QPointer<QDialog> m_dialog;
    QList<QPointer<QWidget>> m_blocked;
};

} // namespace

// Tries in turn the context's window, a main window, then a visible ordinary window. The result
// may still be null, so callers must cope with that.
QWidget* hostWindow(QWidget* context) {
    QWidget* window = context ? context->window() : nullptr;
    // Climbs through stacked dialogs. A dialog without a parent ends the climb and is refused by
    // the next test.
    while (window && qobject_cast<QDialog*>(window) && window->parentWidget())
        window = window->parentWidget()->window();
    if (window && !qobject_cast<QDialog*>(window) && window->isVisible())
        return window;
    // A QMainWindow is taken even while hidden; the looser search after it asks for visibility.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(top))
            return top;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && !qobject_cast<QDialog*>(top) && !top->windowFlags().testFlag(Qt::Popup))
            return top;
    // Last resort: this may be a parentless dialog, a hidden window or null.
    return window;
}

namespace {

void showSnackBar(QWidget* host, const QString& text, bool clickThrough) {
    QPointer<SnackBar>& current = currentSnackBar();
    // The old bar goes before the host is checked, so a call that finds no window still clears the
    // previous message.
    if (current)
        current->dismiss();
    if (!host)
        return;
    current = new SnackBar(host, text);
    current->setAttribute(Qt::WA_TransparentForMouseEvents, clickThrough);
}

} // namespace

void showMessage(QWidget* context, const QString& text) {
    showSnackBar(hostWindow(context), text, false);
}

void showMessageOver(QWidget* context, const QString& text) {
    // Takes the window as it is, even a dialog, where hostWindow would climb past it.
    showSnackBar(context ? context->window() : hostWindow(nullptr), text, true);
}

QString shownMessage() {
    const QPointer<SnackBar>& current = currentSnackBar();
    // The pointer alone is not enough: a dismissed bar stays reachable, hidden, until the event
    // loop deletes it.
    return current && current->isVisible() ? current->text() : QString();
}

QWidget* shownMessageWindow() {
    const QPointer<SnackBar>& current = currentSnackBar();
    return current && current->isVisible() ? current->window() : nullptr;
}

DialogHeader::DialogHeader(QDialog* dialog, const QString& title, bool closable, const QIcon& icon)
    : QWidget(dialog) {
    setObjectName(QStringLiteral("dialogHeader"));
    // Title on the left and the close button on the right; a dialog with an icon shows it large
    // and centred above its centred title, the close button still in the top right corner.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(10);
    m_title = theme::label(title, 20, QFont::Bold, this);
    m_title->setObjectName(QStringLiteral("dialogTitle"));
    m_title->setWordWrap(true);
    m_title->setAccessibleName(title);
    // With an icon the title moves to row 1 and spans all three columns. Without one it stays in
    // row 0 and spans two, leaving the third to the close button.
    const int titleRow = icon.isNull() ? 0 : 1;
    if (!icon.isNull()) {
        auto* picture = new QLabel(this);
        picture->setPixmap(icon.pixmap(QSize(40, 40), devicePixelRatioF()));
        picture->setAlignment(Qt::AlignCenter);
        grid->addWidget(picture, 0, 1, Qt::AlignCenter);
        m_title->setAlignment(Qt::AlignCenter);
        grid->addWidget(m_title, titleRow, 0, 1, 3);
    } else {
        grid->addWidget(m_title, titleRow, 0, 1, 2);
    }
    grid->setColumnStretch(1, 1);
    // An empty corner keeps a centred title centred whether or not the close button is there.
    grid->setColumnMinimumWidth(0, icon.isNull() ? 0 : 36);
    grid->setColumnMinimumWidth(2, 36);
    if (closable) {
        auto* close = new QToolButton(this);
        close->setObjectName(QStringLiteral("dialogClose"));
        close->setIcon(theme::icon(QStringLiteral("close"), theme::magenta));
        close->setIconSize(QSize(20, 20));
        close->setToolTip(QStringLiteral("Chiudi"));
        close->setAccessibleName(QStringLiteral("Chiudi"));
        close->setCursor(Qt::PointingHandCursor);
        // Reached with the mouse or Escape; Tab goes to the dialog's own controls.
        close->setFocusPolicy(Qt::NoFocus);
        // Goes through reject(), so closing here reaches the same handlers as Escape or a cancel
        // button.
        QObject::connect(close, &QToolButton::clicked, dialog, &QDialog::reject);
        grid->addWidget(close, 0, 2, Qt::AlignRight | Qt::AlignTop);
        m_close = close;
    }
    // Creating the header is enough to frame the dialog. This may change the window flags, which
    // hides a visible window, so the header belongs to construction, before show().
    frameDialog(dialog);
}

void DialogHeader::mousePressEvent(QMouseEvent* event) {
    // The window system carries out the drag. The handle is null until the native window exists,
    // and then nothing moves. A press on the plain text title arrives here too, because QLabel
    // leaves it unaccepted.
    if (event->button() == Qt::LeftButton)
        if (QWindow* handle = window()->windowHandle())
            handle->startSystemMove();
}

namespace {

// The thin outline of a frameless dialog, drawn over its edge (a style sheet border is not
// drawn for a QDialog), so a white dialog stands out from the white window below it.
class DialogOutline : public QWidget {
public:
    explicit DialogOutline(QDialog* dialog) : QWidget(dialog) {
        setObjectName(QStringLiteral("dialogOutline"));
        // The outline covers the whole dialog, so without this it would take the clicks meant for
        // the controls below it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        dialog->installEventFilter(this);
        setGeometry(dialog->rect());
        raise();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The outline is in no layout, so it copies the dialog's size itself. It is raised again
        // on Show because widgets created after it are stacked above it.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
            setGeometry(parentWidget()->rect());
            raise();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(QPen(theme::outline, 1));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel pen is centred on its path. For a dialog 100 wide the path runs from 0.5 to
        // 99.5, which puts the line on the first and last pixel columns.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

} // namespace

void frameDialog(QDialog* dialog) {
    // The window manager's frame would repeat the title and offer minimise and maximise.
    if (!dialog->windowFlags().testFlag(Qt::FramelessWindowHint))
        dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Found by name among direct children, so a repeated call adds no second outline and the
    // outline of a nested dialog does not count.
    if (!dialog->findChild<QWidget*>(QStringLiteral("dialogOutline"), Qt::FindDirectChildrenOnly))
        new DialogOutline(dialog);
}

QPushButton* actionButton(QPushButton* button) {
    button->setProperty("action", true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

BasicDialog::BasicDialog(QWidget* context, const QString& title, int contentWidth, bool closable)
    : QDialog(context ? context->window() : nullptr) {
    // Closing destroys the dialog, so a caller must not use its pointer after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    setAccessibleName(title);
    auto* outer = new QVBoxLayout(this);
    // The content and the actions add 8 of their own on the right, making 24 as on the left; the
    // header's close button reaches 8 pixels further out.
    outer->setContentsMargins(24, 20, 16, 20);
    outer->setSpacing(16);
    m_header = new DialogHeader(this, title, closable);
    outer->addWidget(m_header);
    auto* body = new QWidget(this);
    body->setFixedWidth(contentWidth);
    m_content = new QVBoxLayout(body);
    m_content->setContentsMargins(0, 0, 8, 0);
    m_content->setSpacing(12);
    outer->addWidget(body);
    m_actions = new QHBoxLayout;
    m_actions->setContentsMargins(0, 0, 8, 0);
    m_actions->setSpacing(8);
    m_actions->addStretch();
    outer->addLayout(m_actions);
    // The dialog follows its size hint: it grows or shrinks with its content and the user cannot
    // resize it. The fixed body width gives wrapped text a width to wrap at.
    outer->setSizeConstraint(QLayout::SetFixedSize);
}

void BasicDialog::addAction(QPushButton* button) {
    m_actions->addWidget(actionButton(button));
}

// Call it once per dialog, since each call installs another barrier. The dialog needs a parent,
// from which the barrier learns what to block.
void openDismissible(QDialog* dialog) {
    new OutsideClickBarrier(dialog);
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

QFuture<bool> confirm(QWidget* context, const QString& title, const QString& message,
                      const QString& confirmLabel) {
    auto* dialog = new BasicDialog(context, title, 360);
    auto* text = new QLabel(message, dialog);
    text->setWordWrap(true);
    dialog->content()->addWidget(text);
    auto* cancel = theme::textButton(QStringLiteral("Annulla"), dialog);
    auto* ok = new QPushButton(confirmLabel, dialog);
    cancel->setAutoDefault(false);
    ok->setDefault(true);
    dialog->addAction(cancel);
    dialog->addAction(ok);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);

    // The first of the two settles it; a dialog destroyed unanswered counts as "no".
    Completer<bool> answer;
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answer](int r) { answer.finish(r == QDialog::Accepted); });
    // Covers a dialog destroyed along with its parent window, where finished is not emitted. After
    // an ordinary close this fires as well, because the dialog deletes itself.
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer.finish(false); });
    openDismissible(dialog);
    ok->setFocus();
    return answer.future();
}

QFuture<std::optional<QString>> promptText(QWidget* context, const QString& title, const QString& label,
                                           const QString& confirmLabel, const QString& initialText) {
    auto* dialog = new BasicDialog(context, title, 360);
    auto* field = new QLineEdit(initialText, dialog);
    field->setPlaceholderText(label);
    dialog->content()->addWidget(theme::fieldLabel(label, field, dialog));
    dialog->content()->addWidget(field);
    auto* cancel = theme::textButton(QStringLiteral("Annulla"), dialog);
    auto* ok = new QPushButton(confirmLabel, dialog);
    // Enter in the field submits through returnPressed; no default button repeats it.
    cancel->setAutoDefault(false);
    ok->setAutoDefault(false);
    dialog->addAction(cancel);
    dialog->addAction(ok);

    Completer<std::optional<QString>> answer;
    auto submit = [dialog, field, answer] {
        // The text is handed over before accept() starts the closing, which ends in the destroyed
        // handler below. "  Anna " gives "Anna"; a blank field gives an empty string, not none, so
        // the caller must check for it.
        answer.finish(field->text().trimmed());
        dialog->accept();
    };
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, submit);
    QObject::connect(field, &QLineEdit::returnPressed, dialog, submit);
    // rejected, unlike finished, stays silent on accept(), so it needs no look at the result.
    // Cancel, Escape and a click outside all end here.
    QObject::connect(dialog, &QDialog::rejected, dialog, [answer] { answer.finish(std::nullopt); });
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer.finish(std::nullopt); });
    openDismissible(dialog);
    field->setFocus();
    // With the initial text selected, typing replaces it.
    field->selectAll();
    return answer.future();
}

} // namespace corvane
