/*
 * Shows a session's chat: a model copies the messages from SessionData, a delegate paints them as
 * bubbles and an input line sends new ones. A change in the data runs the model's refresh(), whose
 * row signals make ChatView scroll to the end and choose between the list and the empty label.
 * Typed text travels from ChatInput's submitted signal through ChatView::send() to the data, and
 * its bubble appears only once the data reports the message. The widgets hold the data through
 * QPointer and check it before later use, so they can outlive the session.
 */
#include "ui/common/chat_view.h"

#include "ui/common/overlay_card.h"
#include "ui/common/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {

QString chatTime(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("HH:mm"));
}

// ---------------------------------------------------------------------------------------------

ChatModel::ChatModel(SessionData& data, QObject* parent) : QAbstractListModel(parent), m_data(&data) {
    m_changes = data.addListener([this] { refresh(); });
    m_messages = data.chat();
}

int ChatModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent, which is a message, has no rows below it.
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant ChatModel::data(const QModelIndex& index, int role) const {
    if (index.parent().isValid() || index.row() < 0 || index.row() >= m_messages.size())
        return {};
    const ChatMessage& message = m_messages[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::AccessibleTextRole:
        return message.text;
    case MineRole:
        return message.mine;
    case TimeRole:
        return message.time;
    default:
        return {};
    }
}

Qt::ItemFlags ChatModel::flags(const QModelIndex& index) const {
    // "Editable" only so that the delegate can open its read-only editor for selecting text.
    return QAbstractListModel::flags(index) | Qt::ItemIsEditable;
}

void ChatModel::refresh() {
    // Once the session data is destroyed the model keeps its last copy, and the messages stay
    // readable.
    if (!m_data)
        return;
    // Only the counts are compared, so a notification that leaves the count alone, such as a
    // change of the unread number, causes no model signal.
    const QList<ChatMessage>& now = m_data->chat();
    // Messages are only ever appended; anything else is redrawn from scratch.
    if (now.size() > m_messages.size()) {
        // With 3 rows held and 5 messages in the data, rows 3 to 4 are announced. The copy is
        // replaced between begin and end because views must still find the old row count when the
        // insertion starts.
        const int first = int(m_messages.size());
        beginInsertRows({}, first, int(now.size()) - 1);
        m_messages = now;
        endInsertRows();
    } else if (now.size() < m_messages.size()) {
        beginResetModel();
        m_messages = now;
        endResetModel();
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr int sideMargin = 8;
constexpr qreal padX = 12;
constexpr qreal padY = 8;
constexpr qreal lineGap = 2;

QFont textFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(14);
    return font;
}

QFont smallFont(const QFont& base, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(11);
    font.setWeight(weight);
    return font;
}

// Lays the text out in lines of at most `width`, breaking words only when one is longer than a
// line. Returns the widest line and the height.
QSizeF layoutText(QTextLayout& layout, qreal width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    qreal widest = 0;
    // The position of each line is the sum of the heights before it, and createLine() returns an
    // invalid line when the text is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    // Rounding up matters for the width: a second layout at exactly this width must not wrap
    // earlier because of a lost fraction.
    return QSizeF(std::ceil(widest), std::ceil(height));
}

// A rounded box whose bottom corner on the speaker's side is sharper, pointing at the speaker.
QPainterPath bubblePath(const QRectF& r, bool mine) {
    // The outline runs clockwise from the top edge. Qt measures arc angles counterclockwise from
    // three o'clock, so each corner sweeps -90, and each arc is given the square of its full
    // circle, twice the radius wide. An own message gets radius 14 at the bottom left and 4 at the
    // bottom right.
    const qreal big = Bubble::radius;
    const qreal small = Bubble::tailRadius;
    const qreal bottomLeft = mine ? big : small;
    const qreal bottomRight = mine ? small : big;
    QPainterPath path;
    path.moveTo(r.left() + big, r.top());
    path.lineTo(r.right() - big, r.top());
    path.arcTo(QRectF(r.right() - 2 * big, r.top(), 2 * big, 2 * big), 90, -90);
    path.lineTo(r.right(), r.bottom() - bottomRight);
    path.arcTo(
        QRectF(r.right() - 2 * bottomRight, r.bottom() - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight),
        0, -90);
    path.lineTo(r.left() + bottomLeft, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270, -90);
    path.lineTo(r.left(), r.top() + big);
    path.arcTo(QRectF(r.left(), r.top(), 2 * big, 2 * big), 180, -90);
    path.closeSubpath();
    return path;
}

const QColor otherFill{0xFF, 0xF0, 0xF8};

} // namespace

Bubble::Bubble(QString peerLabel, QObject* parent)
    : QStyledItemDelegate(parent), m_peerLabel(std::move(peerLabel)) {}

// The single source of a bubble's measures: paint(), sizeHint() and updateEditorGeometry() all
// call it, so the row height, the drawing and the editor agree. A change in the fonts or margins
// used here must be matched in paint().
Bubble::Geometry Bubble::geometry(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool mine = index.data(ChatModel::MineRole).toBool();
    const QString text = index.data(Qt::DisplayRole).toString();
    // Without a row width yet, the row is taken to be wide enough for the largest bubble: 260 + 2
    // * 8 = 276.
    const int available = option.rect.width() > 0 ? option.rect.width() : maxWidth + 2 * sideMargin;
    // A row 400 wide would allow 384, which is cut to 260 and leaves 236 for the text; a row 200
    // wide gives 184 and 160. The lower bound of 44 keeps at least 20 for the text in a very
    // narrow row.
    const qreal boxLimit = std::clamp<qreal>(available - 2 * sideMargin, 2 * padX + 20, maxWidth);

    QTextLayout layout(text, textFont(option.font));
    const QSizeF textSize = layoutText(layout, boxLimit - 2 * padX);
    const QFontMetricsF labelMetrics(smallFont(option.font, QFont::DemiBold));
    const QFontMetricsF timeMetrics(smallFont(option.font));
    const QString time = chatTime(index.data(ChatModel::TimeRole).toDateTime());

    // The box must also hold the time and, for the other side, the label, so a message as short as
    // "ok" does not cut them off.
    qreal contentWidth = std::max(textSize.width(), timeMetrics.horizontalAdvance(time));
    qreal labelHeight = 0;
    if (!mine) {
        contentWidth = std::max(contentWidth, labelMetrics.horizontalAdvance(m_peerLabel));
        labelHeight = labelMetrics.height() + lineGap;
    }
    // The limit applies again here because a long label may be wider than the text was allowed to
    // be.
    const qreal boxWidth = std::min(boxLimit, std::ceil(contentWidth) + 2 * padX);
    const qreal boxHeight = padY + labelHeight + textSize.height() + lineGap + timeMetrics.height() + padY;
    // In a row 400 wide starting at 0, an own box 100 wide begins at 400 - 8 - 100 = 292, while
    // one from the other side begins at 8.
    const qreal left =
        mine ? option.rect.left() + available - sideMargin - boxWidth : option.rect.left() + sideMargin;
    // Half of the spacing goes above the box; sizeHint() adds the whole of it to the height, so
    // the other half remains below.
    const qreal top = option.rect.top() + spacing / 2.0;

    Geometry g;
    g.box = QRectF(left, top, boxWidth, boxHeight);
    const qreal inner = boxWidth - 2 * padX;
    // For an own message labelHeight is 0 and this rectangle has a negative height; paint() reads
    // it only for the other side's messages.
    g.label = QRectF(left + padX, top + padY, inner, labelHeight - lineGap);
    g.text = QRectF(left + padX, top + padY + labelHeight, inner, textSize.height());
    g.time = QRectF(left + padX, g.text.bottom() + lineGap, inner, timeMetrics.height());
    return g;
}

void Bubble::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool mine = index.data(ChatModel::MineRole).toBool();
    const Geometry g = geometry(option, index);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(mine ? theme::magenta : otherFill);
    painter->drawPath(bubblePath(g.box, mine));

    if (!mine) {
        painter->setFont(smallFont(option.font, QFont::DemiBold));
        painter->setPen(theme::magenta);
        painter->drawText(g.label, Qt::AlignLeft | Qt::AlignVCenter, m_peerLabel);
    }
    QTextLayout layout(index.data(Qt::DisplayRole).toString(), textFont(option.font));
    // The text is laid out again at the inner width of the finished box. That is never less than
    // the widest measured line, so the lines break where geometry() found them to.
    layoutText(layout, g.text.width());
    painter->setPen(mine ? QColor(Qt::white) : theme::ink);
    layout.draw(painter, g.text.topLeft());

    painter->setFont(smallFont(option.font));
    painter->setPen(mine ? QColor(255, 255, 255, 190) : QColor(0, 0, 0, 120));
    painter->drawText(g.time, Qt::AlignRight | Qt::AlignVCenter,
                      chatTime(index.data(ChatModel::TimeRole).toDateTime()));
    painter->restore();
}

QSize Bubble::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Geometry g = geometry(option, index);
    // A known row width is returned unchanged, because the bubble's side margins are already taken
    // inside it.
    return QSize(option.rect.width() > 0 ? option.rect.width() : int(g.box.width()) + 2 * sideMargin,
                 int(std::ceil(g.box.height())) + spacing);
}

QWidget* Bubble::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    // The view opens this editor over the text of the bubble, so font, margin and colours have to
    // match what paint() draws, or the text would jump on a double click.
    auto* editor = new QPlainTextEdit(parent);
    editor->setReadOnly(true);
    editor->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    editor->setFrameShape(QFrame::NoFrame);
    // A scroll bar would take width from the text and change where it wraps.
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->document()->setDocumentMargin(0);
    editor->setFont(textFont(option.font));
    const bool mine = index.data(ChatModel::MineRole).toBool();
    // The pale background repeats the value of otherFill, so the two have to be changed together.
    editor->setStyleSheet(
        mine ? QStringLiteral("QPlainTextEdit { background: #D60084; color: white; "
                              "selection-background-color: white; selection-color: #D60084; }")
             : QStringLiteral("QPlainTextEdit { background: #FFF0F8; color: #2B2B2B; }"));
    editor->setAccessibleName(QStringLiteral("Messaggio"));
    return editor;
}

void Bubble::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* text = static_cast<QPlainTextEdit*>(editor);
    text->setPlainText(index.data(Qt::DisplayRole).toString());
    // With everything selected at once, the copy key takes the whole message unless the user
    // narrows the selection.
    text->selectAll();
}

void Bubble::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // A little wider than the laid-out text, so the editor wraps it exactly as the bubble does.
    editor->setGeometry(geometry(option, index).text.toAlignedRect().adjusted(0, 0, 4, 2));
}

// ---------------------------------------------------------------------------------------------

ChatList::ChatList(QWidget* parent) : QListView(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Resizing the list lays the rows out again, which bubbles need because their wrapping and
    // height depend on the row width.
    setResizeMode(QListView::Adjust);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Opening the editor also needs the editable flag that ChatModel::flags() adds.
    setEditTriggers(QAbstractItemView::DoubleClicked);
    setWordWrap(true);
    setSpacing(0);
    setStyleSheet(QStringLiteral("QListView { background: white; } QListView::item:selected { background: "
                                 "transparent; }"));
    setAccessibleName(QStringLiteral("Messaggi"));
}

void ChatList::updateGeometries() {
    QListView::updateGeometries();
    // Keep the rows at the bottom: the free space goes above them.
    const int content = contentsSize().height();
    // Taken from the whole widget and not from the viewport, whose height already depends on the
    // margin set below. A list 400 high with 150 of content gets a top margin of 250; with 500 of
    // content the margin is 0 and the list scrolls.
    const int available = height() - 2 * frameWidth();
    const int top = std::max(0, available - content);
    // Changing the margins resizes the viewport, which leads back into this function; the
    // comparison ends that loop once the value has settled.
    if (viewportMargins().top() != top)
        setViewportMargins(0, top, 0, 0);
}

void ChatList::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copyCurrent();
        return;
    }
    QListView::keyPressEvent(event);
}

void ChatList::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    // copyCurrent() works on the current row, so the row under the pointer has to become current
    // before the menu opens.
    setCurrentIndex(index);
    QMenu menu(this);
    menu.addAction(QStringLiteral("Copia"), this, &ChatList::copyCurrent);
    menu.exec(event->globalPos());
}

void ChatList::copyCurrent() {
    // With no current row the clipboard keeps what it had.
    if (currentIndex().isValid())
        QGuiApplication::clipboard()->setText(currentIndex().data(Qt::DisplayRole).toString());
}

// ---------------------------------------------------------------------------------------------

ChatInput::ChatInput(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    // Borderless: the divider above is the only line.
    setStyleSheet(QStringLiteral("QPlainTextEdit { border: none; background: transparent; }"));
    setPlaceholderText(QStringLiteral("Scrivi un messaggio…"));
    setAccessibleName(QStringLiteral("Scrivi un messaggio…"));
    // Tab leaves the field instead of typing a tab character, so the keyboard can reach the send
    // button.
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(6);
    // The vertical size policy is fixed, so the field grows or shrinks only when this handler sets
    // a new height after an edit.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        setFixedHeight(sizeHint().height());
        updateGeometry();
    });
    setFixedHeight(sizeHint().height());
}

int ChatInput::heightForLines(int lines) const {
    const QFontMetrics metrics(font());
    // With a line spacing of 16, a margin of 6 and no frame, one line takes 16 + 12 + 2 = 30 and
    // three take 62.
    return lines * metrics.lineSpacing() + 2 * int(document()->documentMargin()) + 2 * frameWidth() + 2;
}

QSize ChatInput::sizeHint() const {
    // Counts lines as displayed, not paragraphs: one paragraph wrapped onto two lines plus a short
    // one make 3. A block not laid out yet counts as one line. Past three lines the height stays
    // put and the text scrolls inside the field.
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += block.layout() ? std::max(1, block.layout()->lineCount()) : 1;
    return QSize(200, heightForLines(std::clamp(lines, 1, 3)));
}

QSize ChatInput::minimumSizeHint() const {
    return QSize(60, heightForLines(1));
}

void ChatInput::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Only Shift is tested, so Enter with Ctrl also sends. The base class never sees the key,
    // which keeps a line break out of the text that send() reads.
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        emit submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

ChatView::ChatView(SessionData& data, QString peerLabel, QWidget* parent)
    : QWidget(parent), m_data(&data), m_model(new ChatModel(data, this)), m_list(new ChatList(this)),
      m_empty(new QLabel(QStringLiteral("Nessun messaggio.\nScrivi qui sotto per iniziare."), this)),
      m_input(new ChatInput(this)), m_send(new QToolButton(this)) {
    m_list->setModel(m_model);
    // A view does not take ownership of its delegate, so the list is made its parent.
    m_list->setItemDelegate(new Bubble(std::move(peerLabel), m_list));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setContentsMargins(16, 16, 16, 16);
    m_empty->setWordWrap(true);
    m_empty->setStyleSheet(QStringLiteral("color: #8A8588;"));

    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #EEE6EA;"));

    m_send->setIcon(theme::icon(QStringLiteral("send"), theme::magenta));
    m_send->setIconSize(QSize(22, 22));
    m_send->setAutoRaise(true);
    m_send->setToolTip(QStringLiteral("Invia"));
    m_send->setAccessibleName(QStringLiteral("Invia"));
    m_send->setCursor(Qt::PointingHandCursor);

    auto* inputRow = new QHBoxLayout;
    inputRow->setContentsMargins(8, 4, 4, 4);
    inputRow->setSpacing(4);
    inputRow->addWidget(m_input, 1, Qt::AlignVCenter);
    inputRow->addWidget(m_send, 0, Qt::AlignVCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The list and the empty label have the same stretch and only one is visible at a time, so
    // either fills the space above the divider.
    layout->addWidget(m_list, 1);
    layout->addWidget(m_empty, 1);
    layout->addWidget(divider);
    layout->addLayout(inputRow);

    connect(m_input, &ChatInput::submitted, this, &ChatView::send);
    connect(m_send, &QToolButton::clicked, this, &ChatView::send);
    const auto follow = [this] {
        refreshEmpty();
        // Scrolling waits for the next pass of the event loop, when the list has had a chance to
        // lay out the new rows. With the list as context, the call is dropped if the list is
        // destroyed first.
        QTimer::singleShot(0, m_list, [list = m_list] { list->scrollToBottom(); });
    };
    connect(m_model, &QAbstractItemModel::rowsInserted, this, follow);
    connect(m_model, &QAbstractItemModel::modelReset, this, follow);
    // Messages that the model copied in its constructor caused no signal, so the first state is
    // set by hand.
    refreshEmpty();
    setFocusProxy(m_input);
}

void ChatView::send() {
    // The field is cleared only when sendChat() returns true; focus goes back to it either way,
    // also after a click on the button.
    if (m_data && m_data->sendChat(m_input->toPlainText()))
        m_input->clear();
    m_input->setFocus();
}

void ChatView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The view listens only while shown. A second show event without a hide in between must not
    // replace a running subscription.
    if (!m_reader.active() && m_data)
        m_reader = m_data->addListener([this] { markRead(); });
    // Once the first frame is on screen.
    QTimer::singleShot(0, this, &ChatView::markRead);
    m_input->setFocus();
    m_list->scrollToBottom();
}

void ChatView::hideEvent(QHideEvent* event) {
    // Messages that arrive from now on stay unread, so the badges can count them.
    m_reader.cancel();
    QWidget::hideEvent(event);
}

void ChatView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

void ChatView::markRead() {
    // The deferred call from showEvent() may run after the view was hidden again, hence the
    // visibility check. With nothing unread the data is left alone, so a notification caused by
    // marking would not start another round.
    if (isVisible() && m_data && m_data->unread() > 0)
        m_data->markChatRead();
}

void ChatView::refreshEmpty() {
    const bool empty = m_model->rowCount() == 0;
    m_empty->setVisible(empty);
    m_list->setVisible(!empty);
}

// ---------------------------------------------------------------------------------------------

void paintUnreadBadge(QPainter& painter, const QPointF& center, int count) {
    if (count <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(10);
    font.setWeight(QFont::Bold);
    // 99 is still written out, while 100 becomes "99+", which limits how wide the badge can grow.
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    const QFontMetricsF metrics(font);
    const qreal height = 16;
    // The width never falls below the height, so a digit 6 wide gives a circle of 16, while a text
    // 20 wide gives a pill of 28.
    const qreal width = std::max(height, metrics.horizontalAdvance(text) + 8);
    const QRectF badge(center.x() - width / 2, center.y() - height / 2, width, height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::amber);
    painter.drawRoundedRect(badge, height / 2, height / 2);
    painter.setFont(font);
    painter.setPen(theme::ink);
    painter.drawText(badge, Qt::AlignCenter, text);
    painter.restore();
}

ChatBadgeIcon::ChatBadgeIcon(SessionData& data, QColor color, QWidget* parent)
    : QWidget(parent), m_data(&data), m_color(std::move(color)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
    m_changes = data.addListener([this] { update(); });
}

QSize ChatBadgeIcon::sizeHint() const {
    return QSize(34, 30);
}

int ChatBadgeIcon::unread() const {
    // Without session data the count is 0, which makes paintUnreadBadge() draw nothing.
    return m_data ? m_data->unread() : 0;
}

void ChatBadgeIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int size = 24;
    // At the fixed size of 34 by 30 the icon starts at (5, 5). QRect::right() is the last pixel
    // inside, 28, so the badge is centred on (27, 10), over the icon's upper right corner.
    const QRect icon((width() - size) / 2, height() - size - 1, size, size);
    painter.drawPixmap(
        icon, overlay::cachedIcon(QStringLiteral("chat_outline"), m_color, size, devicePixelRatioF()));
    paintUnreadBadge(painter, QPointF(icon.right() - 1, icon.top() + 5), unread());
}

} // namespace corvane
