#include "ui/common/dialogs.h"

#include "core/async.h"
#include "ui/common/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace corvane {
namespace {

constexpr int snackDurationMs = 4000;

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
        host->installEventFilter(this);
        place();
        raise();
        show();
        QAccessibleEvent shown(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&shown);
        QTimer::singleShot(snackDurationMs, this, [this] { dismiss(); });
    }

    QString text() const { return m_label->text(); }

    void dismiss() {
        hide();
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_host && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
            place();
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
    void place() {
        const int margin = 12;
        const int width = std::min(560, m_host->width() - 2 * margin);
        const int height = layout()->heightForWidth(width) > 0 ? layout()->heightForWidth(width)
                                                               : layout()->sizeHint().height();
        setGeometry((m_host->width() - width) / 2, m_host->height() - height - margin, width, height);
    }

    QWidget* m_host;
    QLabel* m_label;
};

QPointer<SnackBar>& currentSnackBar() {
    static QPointer<SnackBar> current;
    return current;
}

// Blocks input to the windows below a dismissible dialog; a press on one of them dismisses it.
class OutsideClickBarrier : public QObject {
public:
    explicit OutsideClickBarrier(QDialog* dialog) : QObject(dialog), m_dialog(dialog) {
        for (QWidget* w = dialog->parentWidget(); w; w = w->window()->parentWidget())
            m_blocked << w->window();
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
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
        return true;
    }

private:
    bool isBlocked(QWidget* window) const {
        for (const auto& w : m_blocked)
            if (w == window)
                return true;
        return false;
    }

    QPointer<QDialog> m_dialog;
    QList<QPointer<QWidget>> m_blocked;
};

} // namespace

QWidget* hostWindow(QWidget* context) {
    QWidget* window = context ? context->window() : nullptr;
    while (window && qobject_cast<QDialog*>(window) && window->parentWidget())
        window = window->parentWidget()->window();
    if (window && !qobject_cast<QDialog*>(window) && window->isVisible())
        return window;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(top))
            return top;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && !qobject_cast<QDialog*>(top) && !top->windowFlags().testFlag(Qt::Popup))
            return top;
    return window;
}

void showMessage(QWidget* context, const QString& text) {
    QPointer<SnackBar>& current = currentSnackBar();
    if (current)
        current->dismiss();
    QWidget* host = hostWindow(context);
    if (!host)
        return;
    current = new SnackBar(host, text);
}

QString shownMessage() {
    const QPointer<SnackBar>& current = currentSnackBar();
    return current && current->isVisible() ? current->text() : QString();
}

BasicDialog::BasicDialog(QWidget* context, const QString& title, int contentWidth)
    : QDialog(context ? context->window() : nullptr) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    setAccessibleName(title);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 20);
    outer->setSpacing(16);
    m_title = theme::label(title, 22, QFont::DemiBold, this);
    m_title->setWordWrap(true);
    outer->addWidget(m_title);
    auto* body = new QWidget(this);
    body->setFixedWidth(contentWidth);
    m_content = new QVBoxLayout(body);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(12);
    outer->addWidget(body);
    m_actions = new QHBoxLayout;
    m_actions->setSpacing(8);
    m_actions->addStretch();
    outer->addLayout(m_actions);
    outer->setSizeConstraint(QLayout::SetFixedSize);
}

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
    dialog->actions()->addWidget(cancel);
    dialog->actions()->addWidget(ok);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);

    // The first of the two settles it; a dialog destroyed unanswered counts as "no".
    Completer<bool> answer;
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answer](int r) { answer.finish(r == QDialog::Accepted); });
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
    dialog->actions()->addWidget(cancel);
    dialog->actions()->addWidget(ok);

    Completer<std::optional<QString>> answer;
    auto submit = [dialog, field, answer] {
        answer.finish(field->text().trimmed());
        dialog->accept();
    };
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, submit);
    QObject::connect(field, &QLineEdit::returnPressed, dialog, submit);
    QObject::connect(dialog, &QDialog::rejected, dialog, [answer] { answer.finish(std::nullopt); });
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer.finish(std::nullopt); });
    openDismissible(dialog);
    field->setFocus();
    field->selectAll();
    return answer.future();
}

} // namespace corvane
