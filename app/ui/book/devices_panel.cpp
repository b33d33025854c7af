/*
 * Shows the address book as a searchable, filterable list with its menus, or an invitation to log
 * in. Changes from the book and from the login lead to rebuild(), which refreshes group names,
 * filter, prepared search, chips and list in that order; typing in the search field goes straight
 * to refreshList(). m_filter and m_query decide what the model lists. Actions that change the book
 * pass the returned future to run(), which shows failures. They do not touch the rows themselves:
 * new contents come in through the book's listener.
 */
#include "ui/book/devices_panel.h"

#include "services.h"
#include "signaling/signaling.h"
#include "ui/book/device_dialogs.h"
#include "ui/book/device_list_view.h"
#include "ui/book/history_dialog.h"
#include "ui/common/accessibility.h"
#include "ui/common/dialogs.h"
#include "ui/common/flow_layout.h"
#include "ui/common/theme.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {

namespace {

constexpr int longPressMs = 500;

// A filter chip without a check mark. A chip of a group also opens the group's menu on a right
// click, a long press or the context-menu key.
class FilterChip : public QPushButton {
public:
    FilterChip(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setProperty("chip", true);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        m_hold.setSingleShot(true);
        m_hold.setInterval(longPressMs);
        connect(&m_hold, &QTimer::timeout, this, [this] {
            if (!onMenu)
                return;
            // Set before the menu opens, so that the release ending the long press is recognised
            // and does not also toggle the chip. setDown() lifts the button, since its press ends
            // here.
            m_heldDown = true;
            setDown(false);
            onMenu();
        });
    }

    std::function<void()> onMenu;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Starts each press afresh, even if the last release went to the opened menu and never
        // arrived here.
        m_heldDown = false;
        if (event->button() == Qt::LeftButton)
            m_hold.start();
        QPushButton::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // On a chip with a menu, a release after 200 ms stops the timer and is an ordinary click;
        // after 700 ms the menu has been open since 500 ms and the release is swallowed below.
        m_hold.stop();
        if (m_heldDown) { // the long press already opened the menu: no selection
            m_heldDown = false;
            setDown(false);
            event->accept();
            return;
        }
        QPushButton::mouseReleaseEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (onMenu) {
            onMenu();
            event->accept();
        }
    }

private:
    QTimer m_hold;
    bool m_heldDown = false;
};

QToolButton* headerButton(const QString& iconName, const QString& tooltip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(theme::icon(iconName, theme::magenta));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Accepts an ID typed with separators: "123 456-789" gives "123456789". The explicit range leaves
// out digits of other scripts, which QChar::isDigit() would accept.
QString onlyDigits(const QString& text) {
    QString digits;
    for (const QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    return digits;
}

} // namespace

DevicesPanel::DevicesPanel(Services& services, std::function<void(const QString&)> onConnect, QWidget* parent)
    : QWidget(parent), m_services(services), m_book(services.book()), m_onConnect(std::move(onConnect)) {
    setAccessibleName(QStringLiteral("I miei dispositivi"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    // The invitation is as tall as its content, also beside the wide layout's column: a
    // full-height card around it would be mostly empty.
    auto* loggedOutPage = new QWidget(m_pages);
    auto* loggedOutColumn = new QVBoxLayout(loggedOutPage);
    loggedOutColumn->setContentsMargins(0, 0, 0, 0);
    loggedOutColumn->addWidget(buildLoggedOut());
    loggedOutColumn->addStretch(1);
    // The order of the two pages is fixed: rebuild() picks the invitation by index 0 and the book
    // by index 1.
    m_pages->addWidget(loggedOutPage);
    m_pages->addWidget(buildBook());
    layout->addWidget(m_pages);

    // The listeners come after both pages are built, because rebuild() uses widgets that
    // buildBook() creates.
    m_bookChanges = m_book.addListener([this] { rebuild(); });
    // Logging in or out changes the e-mail before the book has anything to say.
    m_emailChanges = m_services.signaling().email.listen([this](const auto&) { rebuild(); });
    rebuild();
}

DevicesPanel::~DevicesPanel() = default;

QWidget* DevicesPanel::buildLoggedOut() {
    auto* card = new theme::Card(this);
    card->setObjectName(QStringLiteral("loggedOut"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 28, 24, 28);
    layout->setSpacing(12);
    auto* icon = new QLabel(card);
    icon->setPixmap(theme::iconPixmap(QStringLiteral("devices"), theme::magenta, 56, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QStringLiteral("Dispositivi"));
    layout->addWidget(icon);
    auto* title = theme::label(QStringLiteral("I miei dispositivi"), 20, QFont::DemiBold, card);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* text =
        new QLabel(QStringLiteral("Accedi per ritrovare i computer a cui ti sei collegato, organizzarli in "
                                  "gruppi e salvarne le password di accesso."),
                   card);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(theme::muted.name()));
    layout->addWidget(text);
    auto* login = new QPushButton(theme::icon(QStringLiteral("login"), Qt::white),
                                  QStringLiteral("Accedi o registrati"), card);
    login->setCursor(Qt::PointingHandCursor);
    connect(login, &QPushButton::clicked, this, [this] {
        // Read at click time, so the callback may be set after the panel is built; without one the
        // button does nothing.
        if (m_onLogin)
            m_onLogin();
    });
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(login);
    row->addStretch();
    layout->addSpacing(4);
    layout->addLayout(row);
    return card;
}

// Builds the widgets without contents. rebuild() and refreshList() fill them later, so the members
// set here must exist before either runs.
QWidget* DevicesPanel::buildBook() {
    auto* card = new theme::Card(this);
    card->setObjectName(QStringLiteral("book"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 12, 8);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(2);
    header->addWidget(theme::label(QStringLiteral("I miei dispositivi"), 18, QFont::DemiBold, card));
    header->addStretch();
    auto* hours = headerButton(QStringLiteral("timer"), QStringLiteral("Ore di assistenza"), card);
    auto* add = headerButton(QStringLiteral("add_to_queue"), QStringLiteral("Aggiungi dispositivo"), card);
    auto* group = headerButton(QStringLiteral("create_new_folder"), QStringLiteral("Nuovo gruppo"), card);
    auto* reload = headerButton(QStringLiteral("refresh"), QStringLiteral("Aggiorna"), card);
    for (QToolButton* b : {hours, add, group, reload})
        header->addWidget(b);
    connect(hours, &QToolButton::clicked, this,
            [this] { showSessionHistory(this, m_book, QStringLiteral("Ore di assistenza")); });
    connect(add, &QToolButton::clicked, this, &DevicesPanel::addDevice);
    connect(group, &QToolButton::clicked, this, &DevicesPanel::newGroup);
    connect(reload, &QToolButton::clicked, this, [this] { run(m_book.refresh()); });
    layout->addLayout(header);

    m_searchField = new QLineEdit(card);
    m_searchField->setPlaceholderText(QStringLiteral("Cerca per nome o ID"));
    m_searchField->setAccessibleName(QStringLiteral("Cerca per nome o ID"));
    theme::leadingIcon(m_searchField, QStringLiteral("search"));
    // Has to precede the lookup below, since Qt creates the clear action when the button is
    // enabled.
    m_searchField->setClearButtonEnabled(true);
    // The clear button shows its action's text as its name.
    if (auto* clear = m_searchField->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction")))
        clear->setText(QStringLiteral("Cancella la ricerca"));
    m_searchField->setStyleSheet(QStringLiteral("QLineEdit { min-height: 38px; }"));
    connect(m_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
        // A new text leaves the book and the chips as they are, so the search prepared in
        // rebuild() is reused and just the rows are chosen again.
        m_query = text.trimmed();
        refreshList();
    });
    layout->addWidget(m_searchField);

    // The filter chips wrap onto more lines where they do not fit in one: none is cut, and no
    // scroll bar appears under them.
    m_chipRow = new QWidget(card);
    m_chipRow->setAccessibleName(QStringLiteral("Filtri"));
    m_chipLayout = new FlowLayout(m_chipRow, 8);
    m_chipLayout->setContentsMargins(0, 0, 0, 4);
    layout->addWidget(m_chipRow);

    auto* divider = new QFrame(card);
    divider->setProperty("divider", true);
    divider->setFrameShape(QFrame::NoFrame);
    layout->addWidget(divider);

    m_body = new QStackedWidget(card);
    m_model = new DeviceListModel(this);
    auto* list = new DeviceListView(m_body);
    list->onActivate = [this](int row) {
        if (m_onConnect)
            m_onConnect(m_model->device(row).id);
    };
    list->onMenu = [this](int row) {
        // Opens the menu where a click on the row's button would, though no mouse position is
        // known here.
        const QRect menu = DeviceTileDelegate::menuButtonRect(m_list->visualRect(m_model->index(row)));
        openDeviceMenu(row, m_list->viewport()->mapToGlobal(menu.bottomRight()), true);
    };
    m_list = list;
    m_list->setModel(m_model);
    m_list->setItemDelegate(new DeviceTileDelegate(m_list));
    // Lets the view measure one row for all, which holds because the delegate gives each row the
    // same height.
    m_list->setUniformItemSizes(true);
    m_list->setMouseTracking(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // Rows are not selected, but the current row still follows the keyboard; eventFilter() uses it
    // for Enter and the menu key.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setContextMenuPolicy(Qt::DefaultContextMenu);
    m_list->setAccessibleName(QStringLiteral("Dispositivi"));
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // Mouse and context-menu events reach the viewport, key presses the list itself, so the filter
    // sits on both.
    m_list->viewport()->installEventFilter(this);
    m_list->installEventFilter(this);
    m_body->addWidget(m_list);

    m_empty = new QWidget(m_body);
    auto* emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(16, 28, 16, 28);
    m_emptyText = new QLabel(m_empty);
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setWordWrap(true);
    m_emptyText->setStyleSheet(QStringLiteral("color: %1;").arg(theme::muted.name()));
    m_progress = new QProgressBar(m_empty);
    // An empty range makes Qt show a busy bar instead of a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(160, 4);
    m_progress->setAccessibleName(QStringLiteral("Caricamento"));
    m_progress->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                       "QProgressBar::chunk { background: %2; border-radius: 2px; }")
            .arg(theme::primaryContainer.name(), theme::magenta.name()));
    emptyLayout->addStretch();
    emptyLayout->addWidget(m_emptyText);
    emptyLayout->addWidget(m_progress, 0, Qt::AlignCenter);
    emptyLayout->addStretch();
    m_body->addWidget(m_empty);
    layout->addWidget(m_body, 1);
    return card;
}

void DevicesPanel::setExpand(bool expand) {
    if (m_expand == expand)
        return;
    m_expand = expand;
    fitListHeight();
}

// Goes through the full rebuild() so that the chips' checked states follow as well. A group that
// no longer exists ends up as All there.
void DevicesPanel::setFilter(const Filter& filter) {
    m_filter = filter;
    rebuild();
}

std::optional<QString> DevicesPanel::groupName(std::optional<qint64> groupId) const {
    if (!groupId)
        return std::nullopt;
    for (const BookGroup& group : m_book.groups())
        if (group.id == *groupId)
            return group.name;
    return std::nullopt;
}

void DevicesPanel::rebuild() {
    // Logged out, the old chips and rows stay untouched behind the invitation until a rebuild
    // after the next login.
    if (!m_book.loggedIn()) {
        m_pages->setCurrentIndex(0);
        return;
    }
    m_pages->setCurrentIndex(1);
    // The names come first: the filter check below, the chips' menus and the subtitles read them.
    m_groupNames.clear();
    for (const BookGroup& group : m_book.groups())
        m_groupNames.insert(group.id, group.name);
    // The shown group may have been deleted. Without this fallback the filter would name a group
    // that has no chip, and no chip would be checked.
    if (m_filter.kind == Filter::Kind::Group && !m_groupNames.contains(m_filter.groupId))
        m_filter = Filter::all();
    m_search = DeviceSearch(m_book.devices());
    rebuildChips();
    refreshList();
}

void DevicesPanel::rebuildChips() {
    const QList<BookDevice>& devices = m_book.devices();
    QHash<qint64, int> perGroup;
    int ungrouped = 0;
    for (const BookDevice& device : devices) {
        if (device.groupId)
            ++perGroup[*device.groupId];
        else
            ++ungrouped;
    }
    // labels and filters grow in step, so position i describes one chip in both. Counts cover the
    // whole book whatever the search text: five devices, two of them in a group "Ufficio" and
    // three in none, give "Tutti (5)", "Ufficio (2)" and "Senza gruppo (3)".
    QStringList labels{QStringLiteral("Tutti (%1)").arg(devices.size())};
    QList<Filter> filters{Filter::all()};
    for (const BookGroup& group : m_book.groups()) {
        labels.append(QStringLiteral("%1 (%2)").arg(group.name).arg(perGroup.value(group.id)));
        filters.append(Filter::group(group.id));
    }
    if (!m_book.groups().isEmpty()) {
        labels.append(QStringLiteral("Senza gruppo (%1)").arg(ungrouped));
        filters.append(Filter::ungrouped());
    }

    // The chips are rebuilt only when their texts or groups change; a reload usually changes
    // neither.
    if (labels != m_chipLabels || filters != m_chipFilters) {
        // The toggled handler below calls setFilter() and so comes back to this method. A change
        // of filter alone alters neither list, so it does not delete a chip inside that chip's own
        // signal.
        qDeleteAll(m_chips);
        m_chips.clear();
        for (int i = 0; i < labels.size(); ++i) {
            auto* chip = new FilterChip(labels[i], m_chipRow);
            const Filter filter = filters[i];
            // The state, not the click, so that a screen reader's toggle action filters too; the
            // shown filter's chip cannot be switched off (selecting it again keeps it on).
            connect(chip, &QPushButton::toggled, this, [this, filter](bool on) {
                // Tells a user's toggle from the setChecked() calls below. With A shown, a click
                // on B gives on = true while B is not the filter, so B becomes the filter. The
                // rebuild then unchecks A: on = false and A is not the filter, so nothing more
                // happens. A click on the shown A gives on = false while A is the filter, and
                // setting it again checks the chip anew.
                if (on != (filter == m_filter))
                    setFilter(filter);
            });
            if (filter.kind == Filter::Kind::Group) {
                // The menu keeps its own copy of id and name. A rename changes the chip's label,
                // which rebuilds the chips and gives the menu the new name.
                const BookGroup group{filter.groupId, m_groupNames.value(filter.groupId)};
                chip->onMenu = [this, group] { groupMenu(group); };
            }
            m_chipLayout->insertWidget(i, chip);
            m_chips.append(chip);
        }
        m_chipLabels = labels;
        m_chipFilters = filters;
        // New chips come last in Qt's Tab order; they belong between the search and the list.
        followReadingOrder(this);
    }
    // Runs for reused chips too, as the filter can change while the texts stay the same.
    for (int i = 0; i < m_chips.size(); ++i)
        m_chips[i]->setChecked(m_chipFilters[i] == m_filter);
}

void DevicesPanel::refreshList() {
    if (!m_book.loggedIn())
        return;
    // List and positions come from the same m_search, which setRows() depends on. Qt's lists share
    // their data until one is changed, so passing the whole book at each keystroke does not copy
    // the devices.
    m_model->setRows(m_search.devices(), m_search.visible(m_filter, m_query), m_groupNames);
    if (m_model->rowCount() > 0) {
        m_body->setCurrentWidget(m_list);
    } else {
        // The busy bar is for a load that starts from nothing. A reload of a book that has devices
        // keeps its rows or its message.
        const bool loading = m_book.loading() && m_book.devices().isEmpty();
        m_progress->setVisible(loading);
        m_emptyText->setVisible(!loading);
        m_emptyText->setText(m_book.devices().isEmpty()
                                 ? QStringLiteral("I dispositivi a cui ti colleghi compariranno qui.")
                                 : QStringLiteral("Nessun dispositivo corrisponde alla ricerca."));
        m_body->setCurrentWidget(m_empty);
    }
    // Comes last, because the height depends on the row count and on which page of m_body is
    // current.
    fitListHeight();
}

void DevicesPanel::fitListHeight() {
    if (m_expand) {
        m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // setFixedHeight() in the other branch sets both minimum and maximum, so both must be
        // released here when the panel starts to expand.
        m_list->setMinimumHeight(0);
        m_list->setMaximumHeight(QWIDGETSIZE_MAX);
        m_body->setMinimumHeight(0);
        m_body->setMaximumHeight(QWIDGETSIZE_MAX);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    } else {
        // As tall as its rows and never scrolling by itself: the page around it scrolls.
        m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Five rows of 68 make 340 pixels. With no rows the body takes the height of the empty
        // page instead.
        const int rows = m_model->rowCount() * DeviceTileDelegate::rowHeight;
        m_list->setFixedHeight(rows);
        m_body->setFixedHeight(m_body->currentWidget() == m_list ? rows : m_empty->sizeHint().height());
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    updateGeometry();
}

// Returning true keeps an event from the list's own handling, so a click or key dealt with here
// starts a single action.
bool DevicesPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_list->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = m_list->indexAt(mouse->position().toPoint());
        // A right button is left to the context-menu event, and a release below the last row is
        // passed on.
        if (mouse->button() != Qt::LeftButton || !index.isValid())
            return false;
        const QRect menu = DeviceTileDelegate::menuButtonRect(m_list->visualRect(index));
        if (menu.contains(mouse->position().toPoint()))
            openDeviceMenu(index.row(), m_list->viewport()->mapToGlobal(menu.bottomRight()), true);
        else if (m_onConnect)
            m_onConnect(m_model->device(index.row()).id);
        return true;
    }
    if (watched == m_list->viewport() && event->type() == QEvent::ContextMenu) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        // Opened from the keyboard, the event's position need not lie on the row meant, so the
        // current row is taken.
        QModelIndex index = menuEvent->reason() == QContextMenuEvent::Mouse
                                ? m_list->indexAt(menuEvent->pos())
                                : m_list->currentIndex();
        if (index.isValid()) {
            openDeviceMenu(index.row(), menuEvent->globalPos(), false);
            return true;
        }
        return false;
    }
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QModelIndex index = m_list->currentIndex();
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && index.isValid() && m_onConnect) {
            m_onConnect(m_model->device(index.row()).id);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Opens the menu without blocking. With alignRight, globalPos is the menu's top right corner: at x
// 900 and a width of 220 it starts at 680. Without it, globalPos is the top left corner.
void DevicesPanel::openDeviceMenu(int row, const QPoint& globalPos, bool alignRight) {
    // The menu acts on the device as it was drawn, even if the book reloads meanwhile.
    const BookDevice device = m_model->device(row);
    auto* menu = new QMenu(this);
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    closeOnTrigger(menu);
    menu->setObjectName(QStringLiteral("deviceMenu"));
    menu->setAccessibleName(device.displayName());
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 32px; padding: 8px 28px 8px 16px; }"));
    auto add = [&](const QString& icon, const QString& text, DeviceAction action) {
        QAction* entry = menu->addAction(theme::icon(icon, theme::magenta), text);
        // The local variables are gone when an entry is triggered, so the lambda copies both
        // device and action.
        connect(entry, &QAction::triggered, this, [this, device, action] { onMenu(device, action); });
    };
    add(QStringLiteral("cast"), QStringLiteral("Connetti"), DeviceAction::connect);
    add(QStringLiteral("history"), QStringLiteral("Storico sessioni"), DeviceAction::history);
    add(QStringLiteral("edit"), QStringLiteral("Rinomina"), DeviceAction::rename);
    add(QStringLiteral("folder"), QStringLiteral("Sposta nel gruppo…"), DeviceAction::move);
    if (device.credential)
        add(QStringLiteral("key"), QStringLiteral("Dimentica password"), DeviceAction::forgetPassword);
    add(QStringLiteral("delete"), QStringLiteral("Rimuovi dalla rubrica"), DeviceAction::remove);
    // From the menu button the menu opens below it, its right edge on the button's.
    menu->popup(alignRight ? globalPos - QPoint(menu->sizeHint().width(), 0) : globalPos);
}

// Success is silent; a SignalingError becomes a message. Other exception types are not handled
// here. With the panel as context, the handler runs in the panel's thread and not after the panel
// is gone.
void DevicesPanel::run(QFuture<void> operation) {
    operation.onFailed(this, [this](const SignalingError& error) { showMessage(this, error.message()); });
}

// A closed dialog and an empty name both end without a call to the book.
void DevicesPanel::newGroup() {
    promptText(this, QStringLiteral("Nuovo gruppo"), QStringLiteral("Nome del gruppo"),
               QStringLiteral("Crea"))
        .then(this, [this](const std::optional<QString>& name) {
            if (name && !name->isEmpty())
                run(m_book.createGroup(*name));
        });
}

void DevicesPanel::addDevice() {
    promptText(this, QStringLiteral("Aggiungi dispositivo"), QStringLiteral("ID a 9 cifre"),
               QStringLiteral("Aggiungi"))
        .then(this, [this](const std::optional<QString>& answer) {
            if (!answer)
                return;
            const QString id = onlyDigits(*answer);
            // The length is tested after the separators are gone: "123 456 789" passes, while
            // eight or ten digits are refused.
            if (id.size() != 9) {
                showMessage(this, QStringLiteral("Inserisci un ID di 9 cifre"));
                return;
            }
            // Added while a group is shown, the device lands in that group.
            std::optional<qint64> group;
            // Read when the answer comes, so it is the filter shown at that moment. All and
            // Ungrouped both leave the group empty.
            if (m_filter.kind == Filter::Kind::Group)
                group = m_filter.groupId;
            run(m_book.add(id, group));
        });
}

// The reference points into the chip's own lambda, and the chips may be rebuilt while a dialog is
// open. The continuations therefore capture the group by value.
void DevicesPanel::groupMenu(const BookGroup& group) {
    showGroupSheet(this, group.name).then(this, [this, group](const std::optional<QString>& answer) {
        // A sheet closed otherwise gives an empty optional, which equals neither text.
        if (answer == QStringLiteral("rename")) {
            promptText(this, QStringLiteral("Rinomina gruppo"), QStringLiteral("Nome del gruppo"),
                       QStringLiteral("Salva"), group.name)
                .then(this, [this, group](const std::optional<QString>& name) {
                    if (name && !name->isEmpty())
                        run(m_book.renameGroup(group.id, *name));
                });
        } else if (answer == QStringLiteral("delete")) {
            run(m_book.deleteGroup(group.id));
        }
    });
}

void DevicesPanel::onMenu(const BookDevice& device, DeviceAction action) {
    switch (action) {
    case DeviceAction::connect:
        if (m_onConnect)
            m_onConnect(device.id);
        break;
    case DeviceAction::history:
        showSessionHistory(this, m_book, QStringLiteral("Storico · ") + device.displayName(), device.id);
        break;
    case DeviceAction::rename:
        // The dialog starts from the alias, else from the device's own name, else from an empty
        // field.
        promptText(this, QStringLiteral("Rinomina"), QStringLiteral("Nome nella rubrica"),
                   QStringLiteral("Salva"), device.alias.value_or(device.name.value_or(QString())))
            .then(this, [this, id = device.id](const std::optional<QString>& alias) {
                if (alias) // an empty name is a valid answer
                    run(m_book.rename(id, *alias));
            });
        break;
    case DeviceAction::move:
        moveToGroup(device);
        break;
    case DeviceAction::forgetPassword:
        run(m_book.saveCredential(device.id, std::nullopt));
        break;
    case DeviceAction::remove:
        // The removal waits for a yes. The id is copied because the answer comes after this method
        // has returned.
        confirm(
            this, QStringLiteral("Rimuovere %1?").arg(device.displayName()),
            QStringLiteral("Il dispositivo e l'eventuale password salvata verranno rimossi dalla rubrica."),
            QStringLiteral("Rimuovi"))
            .then(this, [this, id = device.id](bool yes) {
                if (yes)
                    run(m_book.remove(id));
            });
        break;
    }
}

void DevicesPanel::moveToGroup(const BookDevice& device) {
    if (m_book.groups().isEmpty()) {
        showMessage(this, QStringLiteral("Crea prima un gruppo"));
        return;
    }
    chooseGroup(this, m_book.groups(), device.groupId)
        .then(this, [this, id = device.id](const std::optional<qint64>& choice) {
            if (!choice)
                return;
            // Two kinds of nothing meet here: an empty choice means the dialog was closed and was
            // handled above, while -1 means no group and becomes an empty optional. A choice of 7
            // is passed on as 7.
            run(m_book.moveToGroup(id,
                                   *choice == noGroupChoice ? std::nullopt : std::optional<qint64>(*choice)));
        });
}

} // namespace corvane
