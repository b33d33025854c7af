/*
 * Builds the two views shown on the assisted computer: a narrow gradient panel for the floating
 * window and a strip for the home page, with the small header widgets they use. Both take their
 * state from a shared PeerSession and HostService. A change there reaches a listener, which calls
 * rebuild() to write the new values into the existing widgets; clicks go the other way, into
 * HostService or SessionWindow. Widgets that depend on SessionData are created when it appears and
 * deleted when it goes or is replaced. The panel also counts chat messages, so that a new one from
 * the technician can open the chat.
 */
#include "ui/hosting/session_panel.h"

#include "core/display_session.h"
#include "core/platform.h"
#include "desktop/session_window.h"
#include "hosting/host_service.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "ui/common/dialogs.h"
#include "ui/common/platform_texts.h"
#include "ui/home/home_cards.h"
#include "ui/home/home_rules.h"

#include "ui/common/chat_view.h"
#include "ui/common/transfers_view.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

namespace corvane {
namespace {

// Alpha runs from 0 (invisible) to 1 (solid): 0.24, used behind the elapsed time, is about 61 on
// the 0 to 255 scale.
QColor whiteAlpha(qreal alpha) {
    QColor c(Qt::white);
    c.setAlphaF(alpha);
    return c;
}

// A label that cuts its one line with an ellipsis instead of growing.
// A line of the narrow panel that ends with "…" rather than pushing the panel wider.
theme::ElidedLabel* panelLabel(int pixelSize, QFont::Weight weight, QWidget* parent) {
    auto* label = theme::elidedLabel(QString(), pixelSize, weight, parent);
    // Ignored takes the text's own width out of the layout's sums: the label gets what the stretch
    // leaves over, however long the text is. The text starts empty and is given later through
    // setFullText(), which needs the ElidedLabel type.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return label;
}

// The panel's header: dragging it moves the frameless window; a double click maximises or restores.
class DragArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The window system carries out the move once it has started, so there is no mouse-move
    // handler here. windowHandle() is null until the native window exists; a press before that
    // does nothing.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton)
            if (QWindow* handle = window()->windowHandle()) {
                SessionWindow::userTakesOver();
                handle->startSystemMove();
            }
    }
    void mouseDoubleClickEvent(QMouseEvent*) override {
        SessionWindow::userTakesOver();
        QWidget* w = window();
        // The exclusive-or flips the maximised bit and leaves the other state bits alone: a normal
        // window becomes maximised, and a second double click brings back the state before.
        w->setWindowState(w->windowState() ^ Qt::WindowMaximized);
    }
};

// The colour goes through the palette, so the font chosen by theme::label() stays as it is. Unlike
// panelLabel(), this gives a plain label that does not shorten its text with an ellipsis.
QLabel* whiteLabel(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent,
                   qreal alpha = 1.0) {
    QLabel* label = theme::label(text, pixelSize, weight, parent);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, whiteAlpha(alpha));
    label->setPalette(p);
    return label;
}

// The button shows just an icon, so the tooltip text doubles as the name a screen reader
// announces.
QToolButton* whiteIconButton(const QString& icon, const QString& tooltip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(theme::icon(icon, Qt::white));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// The start time is fixed at construction, and the clock is passed in so that the current time can
// come from another source. The timer first fires after a second; the direct call to tick() at the
// end fills in the text before that.
ElapsedBadge::ElapsedBadge(std::optional<QDateTime> since, QWidget* parent, Clock clock)
    : QLabel(parent), m_since(std::move(since)), m_clock(std::move(clock)), m_timer(new QTimer(this)) {
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    // DejaVu Sans draws its figures tabular (same width), so the badge does not jitter.
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
    setContentsMargins(6, 2, 6, 2);
    setAlignment(Qt::AlignCenter);
    connect(m_timer, &QTimer::timeout, this, &ElapsedBadge::tick);
    m_timer->start(1000);
    tick();
}

void ElapsedBadge::tick() {
    // No start time means nothing to count: the badge hides itself, and as m_since is not set
    // again later, it stays hidden when its parent is shown.
    if (!m_since) {
        setText(QString());
        hide();
        return;
    }
    // A clock that stands before the start time would give a negative span, so it is held at zero.
    // formatElapsed() is passed microseconds: 65 seconds are 65,000 ms here and go in as
    // 65,000,000.
    const qint64 ms = std::max<qint64>(0, m_since->msecsTo(m_clock()));
    setText(formatElapsed(ms * 1000));
    setAccessibleName(text());
}

// The rounded background has to come before the text, which QLabel draws on top. The inner block
// ends the first painter before QLabel opens its own, because a widget can have only one active
// painter at a time.
void ElapsedBadge::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(whiteAlpha(0.24));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    QLabel::paintEvent(event);
}

// The first and last key values are equal, so the endless loop (-1) restarts without a jump.
// Between keys the value moves linearly: at 450 ms, halfway to the peak at 900 ms, the opacity is
// 0.675.
BlinkingDot::BlinkingDot(QWidget* parent) : QWidget(parent), m_animation(new QVariantAnimation(this)) {
    setFixedSize(18, 18);
    m_animation->setDuration(1800);
    m_animation->setKeyValueAt(0, 0.35);
    m_animation->setKeyValueAt(0.5, 1.0);
    m_animation->setKeyValueAt(1, 0.35);
    m_animation->setLoopCount(-1);
    // Each step stores the opacity and asks for a repaint; the drawing itself happens in
    // paintEvent(). The animation is a child of the dot and ends with it.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_opacity = v.toReal();
        update();
    });
    m_animation->start();
}

void BlinkingDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // Three pixels are left free on each side, so the 18 pixel widget shows a circle 12 pixels
    // across.
    painter.drawEllipse(QRectF(rect()).adjusted(3, 3, -3, -3));
}

HeaderButton::HeaderButton(const QString& tooltip, std::function<void()> onPressed, const QIcon& icon,
                           QWidget* parent)
    : QToolButton(parent) {
    // The radius of 17 in the style sheet is half of this size, which is what makes the button a
    // circle. Change the two together.
    setFixedSize(34, 34);
    // Round like the panel's other controls, with a white ring for the keyboard focus.
    setStyleSheet(QStringLiteral("QToolButton { padding: 0px; border: none; border-radius: 17px; }"
                                 "QToolButton:hover { background: rgba(255, 255, 255, 0.18); }"
                                 "QToolButton:focus { border: 2px solid rgba(255, 255, 255, 0.9); }"));
    setIcon(icon);
    setIconSize(QSize(20, 20));
    setTip(tooltip);
    setCursor(Qt::PointingHandCursor);
    // The callback moves into the connection and lives as long as the button. It is tested first
    // because calling an empty std::function throws.
    connect(this, &QToolButton::clicked, this, [onPressed = std::move(onPressed)] {
        if (onPressed)
            onPressed();
    });
}

// Delegates with an empty icon, then lays the given widget over the button. The button becomes the
// widget's parent and so deletes it. Without the mouse attribute the widget would be the target of
// clicks on the icon, instead of the button beneath.
HeaderButton::HeaderButton(const QString& tooltip, std::function<void()> onPressed, QWidget* iconWidget,
                           QWidget* parent)
    : HeaderButton(tooltip, std::move(onPressed), QIcon(), parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    iconWidget->setParent(this);
    iconWidget->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(iconWidget, 0, Qt::AlignCenter);
}

void HeaderButton::setTip(const QString& tooltip) {
    setToolTip(tooltip);
    setAccessibleName(tooltip);
}

// Builds the widgets first and subscribes last, because rebuild() writes to nearly all of them and
// would meet null pointers if it ran earlier. The closing attach() and rebuild() bring in the
// state that already exists, so the panel is right without waiting for a change.
SessionPanel::SessionPanel(std::shared_ptr<PeerSession> session, HostService& host,
                           std::function<void()> onExpand, QWidget* parent)
    : QWidget(parent), m_session(std::move(session)), m_host(host), m_onExpand(std::move(onExpand)) {
    setObjectName(QStringLiteral("sessionPanel"));
    setProperty("onGradient", true);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 8, 10, 10);
    column->setSpacing(2);

    auto* header = new DragArea(this);
    m_header = new QHBoxLayout(header);
    m_header->setContentsMargins(0, 0, 0, 0);
    m_header->setSpacing(2);
    // Spacings count as layout items: the dot is 0, the gap 1, the title 2, the next gap 3 and the
    // minimise button 4. Inserting the chat button at 4 moves minimise to 5. An item added before
    // this point means changing the index in rebuildChat().
    m_header->addWidget(new BlinkingDot(header));
    m_header->addSpacing(2);
    m_title = panelLabel(16, QFont::Bold, header);
    m_header->addWidget(m_title, 1);
    m_header->addSpacing(2);
    // The chat button goes here (index 4) while the session data exists.
    m_minimize = new HeaderButton(
        QStringLiteral("Riduci a icona"), [] { SessionWindow::minimize(); },
        theme::icon(QStringLiteral("minimize"), Qt::white), header);
    m_header->addWidget(m_minimize);
    m_expand = new HeaderButton(
        QStringLiteral("Mostra Corvane"),
        [this] {
            if (m_onExpand)
                m_onExpand();
        },
        theme::icon(QStringLiteral("expand"), Qt::white), header);
    m_header->addWidget(m_expand);
    column->addWidget(header);

    // The technician's name, and on its right how long the session has lasted: the header keeps
    // its room for the title and its buttons.
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    auto* name = panelLabel(14, QFont::DemiBold, this);
    // The name, the start time and the ID are read once, here; rebuild() does not refresh them.
    name->setFullText(technicianName(m_host.activeRequest().get()));
    m_name = name;
    nameRow->addWidget(m_name, 1);
    nameRow->addWidget(new ElapsedBadge(m_host.startedAt(), this));
    column->addLayout(nameRow);
    auto* id =
        whiteLabel(QStringLiteral("ID %1").arg(formatId(m_session->peer())), 12, QFont::Normal, this, 0.7);
    id->setAccessibleName(id->text());
    column->addWidget(id);

    m_chatSlot = new QVBoxLayout;
    m_chatSlot->setContentsMargins(0, 6, 0, 6);
    column->addLayout(m_chatSlot, 1);
    // The gap and the chat box share this slot and take turns being visible. While the chat is
    // closed the expanding gap fills the height, which keeps the controls at the bottom of the
    // panel.
    m_gap = new QWidget(this);
    m_gap->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_chatSlot->addWidget(m_gap);

    m_permission = theme::whiteButton(controlUnavailableTexts(runningDisplaySession()).panelButton, this);
    m_permission->setIcon(theme::icon(QStringLiteral("warning"), theme::amber));
    m_permission->setStyleSheet(QStringLiteral("min-height: 30px; padding: 0 10px; font-size: 12px;"));
    // The check runs after the future returned by openAccessibilitySettings() has finished. With
    // the panel as its context, the continuation runs in the panel's thread and is not called if
    // the panel has been destroyed. The check passes PermissionPrompt::silent, whereas the bar's
    // warning uses the default. A changed result comes back through the controlPermitted listener.
    connect(m_permission, &QPushButton::clicked, this, [this] {
        openAccessibilitySettings().then(this,
                                         [this] { m_host.checkControlPermission(PermissionPrompt::silent); });
    });
    column->addWidget(m_permission);
    column->addSpacing(4);
    column->addWidget(controls());

    m_stateChanges = m_session->state.listen([this](const auto&) { rebuild(); });
    // attach() moves the chat listener and the message count over to the new data before rebuild()
    // replaces the chat widgets.
    m_dataChanges = m_session->data.listen([this](const auto&) {
        attach();
        rebuild();
    });
    m_controlChanges = m_host.controlEnabled.listen([this](const auto&) { rebuild(); });
    m_permittedChanges = m_host.controlPermitted.listen([this](const auto&) { rebuild(); });
    attach();
    rebuild();
}

SessionPanel::~SessionPanel() = default;

// Called once, from the constructor. The two labels are created empty, and the switch's starting
// value is provisional: the first rebuild() gives them their real state.
QWidget* SessionPanel::controls() {
    // The switch with what it means, the file button; below, "Disconnetti" across the panel, so
    // that no label has to be cut to make room for another.
    auto* block = new QWidget(this);
    // A snack bar (a file being sent, a notice) stands above the controls, not over "Disconnetti".
    block->setProperty("keepsSnackBarClear", true);
    auto* rows = new QVBoxLayout(block);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_control = new theme::Switch(block, true);
    // The change goes out to controlEnabled and returns through its listener to rebuild(), which
    // sets the switch to the value it already has. The same route brings in a change made
    // elsewhere, such as in the bar.
    connect(m_control, &theme::Switch::toggled, this, [this](bool on) { m_host.controlEnabled.set(on); });
    row->addWidget(m_control);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    m_controlLabel = whiteLabel(QString(), 13, QFont::DemiBold, block);
    m_controlHint = whiteLabel(QString(), 11, QFont::Normal, block, 0.8);
    // A zero minimum and an ignored width keep these texts from widening the narrow panel; they
    // share the space left between the switch and the file button.
    for (QLabel* label : {m_controlLabel, m_controlHint}) {
        label->setMinimumWidth(0);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    m_sendFile =
        whiteIconButton(QStringLiteral("upload_file"), QStringLiteral("Invia file al tecnico"), block);
    m_sendFile->setStyleSheet(
        QStringLiteral("QToolButton:focus { border: 2px solid rgba(255, 255, 255, 0.9); }"));
    // The data is read at the click, not captured, because it can be replaced or disappear during
    // the panel's life. The local pointer keeps it alive during the call.
    connect(m_sendFile, &QToolButton::clicked, this, [this] {
        if (auto data = m_session->data())
            pickAndSendFiles(this, *data);
    });
    row->addWidget(m_sendFile);
    rows->addLayout(row);
    m_disconnect = theme::whiteButton(QStringLiteral("Disconnetti"), block);
    m_disconnect->setIcon(theme::icon(QStringLiteral("call_end"), theme::magenta));
    m_disconnect->setStyleSheet(QStringLiteral("min-height: 38px; max-height: 38px; padding: 0 12px;"));
    connect(m_disconnect, &QPushButton::clicked, this, [this] { m_host.stop(); });
    rows->addWidget(m_disconnect);
    return block;
}

void SessionPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The panel keeps the default focus policy, which governs Tab and clicks but does not stop a
    // direct setFocus() call.
    setFocus(Qt::OtherFocusReason);
}

void SessionPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    theme::paintGradient(painter, rect(), 0);
}

// Does nothing when the data is the same object, so the listener and the count survive repeated
// calls. Otherwise the old listener is cancelled before the new one is added.
void SessionPanel::attach() {
    const std::shared_ptr<SessionData> current = m_session->data();
    if (current == m_attachedData)
        return;
    m_chatChanges.cancel();
    m_attachedData = current;
    // Messages that exist already count as seen, so an earlier conversation does not open the
    // chat. With 200 dropped and 300 still in the list, the count starts at 500; without data it
    // is 0.
    m_seenMessages = current ? int(current->chatDropped() + current->chat().size()) : 0;
    if (current)
        m_chatChanges = current->addListener([this] { onChatChange(); });
}

// Runs on each notification from the attached data, and an unchanged total means that no message
// was added. Messages written on this side are counted too but do not open the chat.
void SessionPanel::onChatChange() {
    if (!m_attachedData)
        return;
    const QList<ChatMessage>& chat = m_attachedData->chat();
    // Counted over the whole session: the oldest messages may have been dropped from the list.
    const qsizetype dropped = m_attachedData->chatDropped();
    if (dropped + chat.size() == m_seenMessages)
        return;
    bool fromTechnician = false;
    // Turns the session-wide count into a list index. With 500 seen, 203 dropped and 300 in the
    // list, the total is 503 and the loop starts at 297, covering the three new ones. If more were
    // dropped than seen, the start would be negative, so it is held at 0 and the whole list is
    // checked.
    for (qsizetype i = std::max<qsizetype>(m_seenMessages - dropped, 0); i < chat.size(); ++i)
        fromTechnician = fromTechnician || !chat.at(i).mine;
    // Stored before the window is touched, so that a further notification during those calls finds
    // the total unchanged and returns.
    m_seenMessages = int(dropped + chat.size());
    // toggleChat() would close a chat that is already open, hence the test on m_chatOpen. The
    // panel is restored in both cases.
    if (fromTechnician) {
        SessionWindow::restorePanel();
        if (!m_chatOpen)
            toggleChat();
    }
}

// rebuild() shows or hides the chat box first; after that SessionWindow is told which form the
// panel has now.
void SessionPanel::toggleChat() {
    m_chatOpen = !m_chatOpen;
    rebuild();
    SessionWindow::setPanelChat(m_chatOpen);
}

// Runs on each rebuild() but creates widgets only when the data is another object. Otherwise a
// flip of the control switch would replace the ChatView and lose a half-typed message.
void SessionPanel::rebuildChat() {
    const std::shared_ptr<SessionData> data = m_session->data();
    if (data != m_chatFor) {
        m_chatFor = data;
        // Both are QPointers and turn null on deletion, and deleting a null one is harmless.
        // Without new data they stay null, which the tests further down rely on.
        delete m_chatButton;
        delete m_chatBox;
        if (data) {
            m_chatButton = new HeaderButton(
                QString(), [this] { toggleChat(); }, new ChatBadgeIcon(*data, Qt::white),
                m_title->parentWidget());
            m_header->insertWidget(4, m_chatButton);
            // Tab follows the header from left to right: the chat comes before the others.
            setTabOrder(m_chatButton, m_minimize);
            setTabOrder(m_minimize, m_expand);
            auto* box = new QWidget(this);
            auto* boxLayout = new QVBoxLayout(box);
            boxLayout->setContentsMargins(0, 0, 0, 0);
            box->setObjectName(QStringLiteral("chatBox"));
            box->setProperty("onGradient", false);
            // The selector names this one object, so the white rounded background is not handed
            // down to the widgets inside it.
            box->setStyleSheet(QStringLiteral("#chatBox { background: white; border-radius: 12px; }"));
            box->setAttribute(Qt::WA_StyledBackground);
            auto* chat = new ChatView(*data, QStringLiteral("Tecnico"), box);
            // A snack bar goes above the field the person types in, not over it.
            chat->input()->setProperty("keepsSnackBarClear", true);
            boxLayout->addWidget(chat);
            m_chatBox = box;
            m_chatSlot->addWidget(box, 1);
        }
    }
    if (m_chatButton)
        m_chatButton->setTip(m_chatOpen ? QStringLiteral("Chiudi la chat")
                                        : QStringLiteral("Chat con il tecnico"));
    // m_chatOpen outlasts the data: if the data goes while the chat is open, the gap takes its
    // place, and a box built for new data is visible at once.
    const bool showChat = m_chatOpen && m_chatBox;
    if (m_chatBox)
        m_chatBox->setVisible(showChat);
    m_gap->setVisible(!showChat);
}

// Can run any number of times, since it overwrites values and adds nothing of its own.
// Connections, layouts and fixed texts belong in the constructor or controls().
void SessionPanel::rebuild() {
    // m_title is declared as a QLabel, and the cast holds because the constructor fills it from
    // panelLabel(). A different kind of label there would make this undefined behaviour. Every
    // state other than connected shows the connecting text.
    static_cast<theme::ElidedLabel*>(m_title)->setFullText(m_session->state() == SessionState::connected
                                                               ? QStringLiteral("Tecnico collegato")
                                                               : QStringLiteral("Collegamento…"));
    rebuildChat();
    m_permission->setVisible(!m_host.controlPermitted());
    // The accessible names are renewed along with the texts. The switch takes its name from the
    // label beside it, so a screen reader hears the current mode.
    const bool on = m_host.controlEnabled();
    m_control->setChecked(on);
    m_controlLabel->setText(on ? QStringLiteral("Controllo attivo") : QStringLiteral("Solo visione"));
    m_controlLabel->setAccessibleName(m_controlLabel->text());
    m_controlHint->setText(on ? QStringLiteral("Il tecnico può usare mouse e tastiera")
                              : QStringLiteral("Il tecnico vede lo schermo senza poterlo usare"));
    m_controlHint->setAccessibleName(m_controlHint->text());
    m_control->setAccessibleName(m_controlLabel->text());
    m_sendFile->setVisible(m_session->data() != nullptr);
}

// Follows the same scheme as the panel: permanent widgets first, then the listeners, then one
// rebuild(). It does not listen to the session's state, because nothing it shows depends on that.
ActiveSessionBar::ActiveSessionBar(std::shared_ptr<PeerSession> session, HostService& host,
                                   std::function<void()> onReduce, QWidget* parent)
    : theme::GradientCard(parent, 0), m_session(std::move(session)), m_host(host) {
    setObjectName(QStringLiteral("activeSessionBar"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(20, 10, 16, 10);
    m_column->setSpacing(8);
    m_row = new QHBoxLayout;
    m_row->setSpacing(8);
    auto* dot = new QLabel(this);
    dot->setPixmap(theme::iconPixmap(QStringLiteral("circle"), Qt::white, 16, 2.0));
    m_row->addWidget(dot);
    m_sharedWith = whiteLabel(QString(), 14, QFont::DemiBold, this);
    m_sharedWith->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_sharedWith->setText(QStringLiteral("Il tuo schermo è condiviso con %1")
                              .arg(technicianLabel(m_host.activeRequest().get(), m_session->peer())));
    m_sharedWith->setAccessibleName(m_sharedWith->text());
    // The label gives way when the bar is narrow, so the tooltip carries the whole sentence.
    m_sharedWith->setToolTip(m_sharedWith->text());
    m_row->addWidget(m_sharedWith, 1);
    m_row->addWidget(new ElapsedBadge(m_host.startedAt(), this));
    m_row->addSpacing(6);
    m_row->addWidget(whiteLabel(QStringLiteral("Controllo remoto"), 13, QFont::Normal, this));
    m_control = new theme::Switch(this, true);
    m_control->setAccessibleName(QStringLiteral("Controllo remoto"));
    connect(m_control, &theme::Switch::toggled, this, [this](bool on) { m_host.controlEnabled.set(on); });
    m_row->addWidget(m_control);
    // Chat and "Invia file" go here (index 7 and 8) while the session data exists.
    m_reduce = whiteIconButton(QStringLiteral("reduce"), QStringLiteral("Riduci a pannello"), this);
    connect(m_reduce, &QToolButton::clicked, this, [onReduce = std::move(onReduce)] {
        if (onReduce)
            onReduce();
    });
    m_row->addWidget(m_reduce);
    m_stop = theme::whiteButton(QStringLiteral("Interrompi"), this);
    m_stop->setStyleSheet(QStringLiteral("min-height: 40px; max-height: 40px;"));
    connect(m_stop, &QPushButton::clicked, this, [this] { m_host.stop(); });
    m_row->addWidget(m_stop);
    m_column->addLayout(m_row);

    m_dataChanges = m_session->data.listen([this](const auto&) { rebuild(); });
    m_controlChanges = m_host.controlEnabled.listen([this](const auto&) { rebuild(); });
    m_permittedChanges = m_host.controlPermitted.listen([this](const auto&) { rebuild(); });
    rebuild();
}

// The switch is refreshed on each call, the data widgets only when the data is another object, and
// the warning only when the permission no longer matches what is shown.
void ActiveSessionBar::rebuild() {
    m_control->setChecked(m_host.controlEnabled());
    const std::shared_ptr<SessionData> data = m_session->data();
    if (data != m_builtFor) {
        m_builtFor = data;
        delete m_chatButton;
        delete m_sendFile;
        delete m_transfers;
        if (data) {
            auto* chat = new HeaderButton(
                QStringLiteral("Chat con il tecnico"),
                [this] {
                    auto current = m_session->data();
                    if (!current)
                        return;
                    // Each click creates a new dialog, owned by the window and deleted when it
                    // closes, so the bar keeps no pointer to it.
                    auto* dialog = new QDialog(window());
                    dialog->setAttribute(Qt::WA_DeleteOnClose);
                    dialog->setWindowTitle(QStringLiteral("Chat con il tecnico"));
                    dialog->resize(400, 520);
                    auto* layout = new QVBoxLayout(dialog);
                    layout->setContentsMargins(16, 12, 8, 8);
                    layout->addWidget(new DialogHeader(dialog, QStringLiteral("Chat con il tecnico"), true));
                    layout->addWidget(new ChatView(*current, QStringLiteral("Tecnico"), dialog));
                    openDismissible(dialog);
                },
                new ChatBadgeIcon(*data, Qt::white), this);
            m_chatButton = chat;
            m_row->insertWidget(7, chat);
            auto* send = new QPushButton(QStringLiteral("Invia file"), this);
            send->setFlat(true);
            send->setStyleSheet(QStringLiteral("color: white;"));
            send->setIcon(theme::icon(QStringLiteral("upload_file"), Qt::white));
            connect(send, &QPushButton::clicked, this, [this] {
                if (auto current = m_session->data())
                    pickAndSendFiles(this, *current);
            });
            m_sendFile = send;
            m_row->insertWidget(8, send);
            // Tab follows the bar from left to right.
            setTabOrder(m_control, chat);
            setTabOrder(chat, send);
            setTabOrder(send, m_reduce);
            setTabOrder(m_reduce, m_stop);
            m_transfers = new TransfersView(*data, 3, this);
            m_column->addWidget(m_transfers);
        }
    }
    // The warning exists only while control is not permitted. Testing the pointer along with the
    // permission prevents a second warning when rebuild() runs again for another reason.
    const bool permitted = m_host.controlPermitted();
    if (permitted && m_warning)
        delete m_warning;
    if (!permitted && !m_warning) {
        m_warning = new PermissionWarning([this] { m_host.checkControlPermission(); }, this);
        // Index 0 of the column is the row of controls, so the warning goes directly below it and
        // above the transfers when they are present.
        m_column->insertWidget(1, m_warning);
    }
}

} // namespace corvane
