#pragma once

#include "core/observable.h"
#include "session/transfer.h"

#include <QAbstractListModel>
#include <QColor>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

class QLabel;
class QTextLayout;
class QToolButton;

namespace corvane {

// The time of a chat message as shown under it: hours and minutes, two digits each, 24-hour
// clock, local time ("09:05").
QString chatTime(const QDateTime& time);

// A session's chat messages, oldest first; follows every change of the session data.
class ChatModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { MineRole = Qt::UserRole + 1, TimeRole };

    explicit ChatModel(SessionData& data, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    void refresh();

    QPointer<SessionData> m_data;
    QList<ChatMessage> m_messages;
    Subscription m_changes;
};

// Paints one chat message: a rounded box at most 260 wide, on the right in magenta for the own
// messages, on the left in pale pink with the other side's label for theirs; the text, then the
// time. The text can be selected and copied in a read-only editor opened by a double click.
class Bubble : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int maxWidth = 260;
    static constexpr int spacing = 3;
    static constexpr qreal radius = 14;
    static constexpr qreal tailRadius = 4;

    explicit Bubble(QString peerLabel, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    // The editor only lets the text be selected: nothing is written back.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

private:
    struct Geometry {
        QRectF box, label, text, time;
    };
    Geometry geometry(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    const QString m_peerLabel;
};

// The message list: a scrolling list anchored at the bottom, so a short chat sits right above
// the input line and the newest message is always the bottom row.
class ChatList : public QListView {
    Q_OBJECT
public:
    explicit ChatList(QWidget* parent = nullptr);

protected:
    void updateGeometries() override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void copyCurrent();
};

// The input line: one to three lines high; Enter sends, Shift+Enter starts a new line.
class ChatInput : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ChatInput(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    int heightForLines(int lines) const;
};

// The chat of a session: the messages and an input line. While it is shown, incoming messages
// are marked read at once.
class ChatView : public QWidget {
    Q_OBJECT
public:
    ChatView(SessionData& data, QString peerLabel, QWidget* parent = nullptr);

    // Sends the typed text; a refused message (empty, channel closed) stays in the field.
    void send();

    ChatInput* input() const { return m_input; }
    ChatList* list() const { return m_list; }
    QLabel* emptyLabel() const { return m_empty; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void markRead();
    void refreshEmpty();

    QPointer<SessionData> m_data;
    ChatModel* m_model;
    ChatList* m_list;
    QLabel* m_empty;
    ChatInput* m_input;
    QToolButton* m_send;
    Subscription m_reader;
};

// A chat icon in the given colour with the number of unread messages on an amber badge (shown
// only while there are any). Ignores the mouse, so it can sit inside a button.
class ChatBadgeIcon : public QWidget {
    Q_OBJECT
public:
    ChatBadgeIcon(SessionData& data, QColor color, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    int unread() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<SessionData> m_data;
    QColor m_color;
    Subscription m_changes;
};

// The amber unread-count badge, shared by the chat icon and the full-screen handle.
void paintUnreadBadge(QPainter& painter, const QPointF& center, int count);

} // namespace corvane
