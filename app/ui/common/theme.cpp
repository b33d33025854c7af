/*
 * Gives the application its look. buildTheme installs the palette, font and style sheet once; the
 * factories then mark buttons with dynamic properties that the sheet's selectors match, while
 * cards, elided labels and the switch paint themselves. Icons start as SVG resources that
 * iconPixmap tints and renders, and icon() wraps it in an engine that renders on demand and keeps
 * the results. The SVG sources sit in a static cache without a lock, so use all this from the GUI
 * thread.
 */
#include "ui/common/theme.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <QVariantAnimation>

// Resources live in the static library: they are registered by hand before the first use.
static void initResources() {
    // The static initialiser runs once however often this is called. The function stands outside
    // the namespace because Q_INIT_RESOURCE does not work inside one.
    static const bool done = [] {
        Q_INIT_RESOURCE(corvane);
        return true;
    }();
    Q_UNUSED(done);
}

namespace corvane::theme {
namespace {

QString hex(const QColor& c) {
    return c.name(QColor::HexRgb);
}

QString rgba(const QColor& c, qreal alpha) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// Returns the sheet with its @names replaced by colours. A focused text field trades its 1px
// border and 12px padding for 2px and 11px: 13 either way, so the text does not shift sideways.
QString styleSheet() {
    // Selectors on dynamic properties (chip, flat, outlined, tone) let a screen pick a variant
    // without a class of its own.
    QString css = QStringLiteral(R"(
QDialog { background: white; }
QToolTip { background: @ink; color: white; border: none; padding: 4px 8px; }

QPushButton {
    background: @magenta; color: white; border: none; border-radius: 12px;
    min-height: 48px; padding: 0 20px; font-weight: 600;
}
QPushButton:hover { background: #C20078; }
QPushButton:pressed { background: #A80068; }
QPushButton:focus { border: 2px solid @onPrimaryContainer; }
QPushButton:disabled { background: #EBC7DC; color: white; }

QPushButton[flat="true"] {
    background: transparent; color: @magenta; min-height: 40px; padding: 0 12px; border-radius: 20px;
}
QPushButton[flat="true"]:hover { background: @hover; }
QPushButton[flat="true"]:focus { border: 2px solid @cardBorder; }
QPushButton[flat="true"]:disabled { color: #BFA9B6; background: transparent; }

QPushButton[outlined="true"] {
    background: white; color: @magenta; border: 1px solid @outline; min-height: 40px; border-radius: 20px;
    padding: 0 16px;
}
QPushButton[outlined="true"]:hover { background: @surfaceLow; }
QPushButton[outlined="true"]:focus { border: 2px solid @magenta; }

QPushButton[tone="white"] { background: white; color: @magenta; }
QPushButton[tone="white"]:hover { background: @primaryContainer; }
QPushButton[tone="white"]:focus { border: 2px solid @onPrimaryContainer; }

QPushButton[tone="glass"] {
    background: rgba(255, 255, 255, 0.24); color: white; min-height: 32px; border-radius: 16px;
    padding: 0 10px; font-weight: 600;
}
QPushButton[tone="glass"]:hover { background: rgba(255, 255, 255, 0.34); }
QPushButton[tone="glass"]:focus { border: 2px solid white; }

QPushButton[chip="true"] {
    background: white; color: @ink; border: 1px solid @outline; border-radius: 8px;
    min-height: 32px; padding: 0 12px; font-weight: normal;
}
QPushButton[chip="true"]:hover { background: @surfaceLow; }
QPushButton[chip="true"]:checked { background: @primaryContainer; border-color: @primaryContainer; color: @onPrimaryContainer; }

QToolButton { background: transparent; border: none; border-radius: 18px; padding: 6px; }
QToolButton:hover { background: @hover; }
QToolButton:pressed { background: @pressed; }
QToolButton:focus { border: 2px solid @cardBorder; }
QToolButton::menu-indicator { image: none; width: 0; }

QLineEdit, QPlainTextEdit, QTextEdit {
    background: white; color: @ink; border: 1px solid @outline; border-radius: 12px;
    padding: 0 12px; selection-background-color: @cardBorder; selection-color: @ink;
}
QLineEdit { min-height: 46px; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid @magenta; padding: 0 11px; }
QLineEdit:disabled { color: @muted; background: @surfaceLow; }

QMenu { background: white; border: 1px solid @cardBorder; padding: 6px 0; }
QMenu::item { padding: 8px 24px 8px 16px; color: @ink; background: transparent; }
QMenu::item:selected { background: @primaryContainer; }
QMenu::item:disabled { color: @muted; }
QMenu::separator { height: 1px; background: @cardBorder; margin: 4px 0; }

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @cardBorder; border-radius: 3px; min-height: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

*[onGradient="true"] QLabel { color: white; }
*[onGradient="true"] QLabel[soft="true"] { color: rgba(255, 255, 255, 0.8); }
*[onGradient="false"] QLabel { color: @ink; }

QFrame[divider="true"] { background: @cardBorder; max-height: 1px; min-height: 1px; border: none; }
)");
    const QList<std::pair<QString, QString>> names = {
        {QStringLiteral("@magenta"), hex(magenta)},
        {QStringLiteral("@primaryContainer"), hex(primaryContainer)},
        {QStringLiteral("@onPrimaryContainer"), hex(onPrimaryContainer)},
        {QStringLiteral("@surfaceLow"), hex(surfaceLow)},
        {QStringLiteral("@cardBorder"), hex(cardBorder)},
        {QStringLiteral("@outline"), hex(outline)},
        {QStringLiteral("@muted"), hex(muted)},
        {QStringLiteral("@ink"), hex(ink)},
        {QStringLiteral("@hover"), rgba(magenta, 0.08)},
        {QStringLiteral("@pressed"), rgba(magenta, 0.16)},
    };
    // Plain text replacement in list order: a name that begins with another listed name would have
    // to come before it. @onPrimaryContainer is no such case, as the @ sign keeps it from
    // containing @primaryContainer.
    for (const auto& [name, value] : names)
        css.replace(name, value);
    return css;
}

} // namespace

void buildTheme(QApplication& application) {
    // Has to come before the window icon below, which is read from the resources.
    initResources();
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, surfaceLow);
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Button, Qt::white);
    palette.setColor(QPalette::ButtonText, ink);
    palette.setColor(QPalette::Highlight, magenta);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, magenta);
    palette.setColor(QPalette::ToolTipBase, ink);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    // The two-argument setColor writes all colour groups, so the disabled shades must be set after
    // the general ones or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    palette.setColor(QPalette::Disabled, QPalette::Text, muted);
    application.setPalette(palette);

    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels keeps the text in proportion to the pixel heights of the style sheet at any
    // DPI setting.
    font.setPixelSize(14);
    application.setFont(font);
    application.setStyleSheet(styleSheet());
    application.setWindowIcon(QIcon(QStringLiteral(":/assets/icon.svg")));
}

void paintGradient(QPainter& painter, const QRectF& rect, qreal radius) {
    // Runs diagonally, from pink at the top left to magenta at the bottom right, whatever the
    // shape of the rectangle.
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, pink);
    gradient.setColorAt(1, magenta);
    // Saved and restored so that the caller's pen, brush and render hints survive the call.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

void paintAvatar(QPainter& painter, const QRectF& rect, const QString& letter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(magenta);
    painter.drawEllipse(rect);
    QFont font = painter.font();
    font.setBold(true);
    // The letter scales with the circle: a height of 40 gives int(18.0) = 18 pixels.
    font.setPixelSize(int(rect.height() * 0.45));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect, Qt::AlignCenter, letter);
    painter.restore();
}

QIcon avatarIcon(const QString& letter, int radius) {
    QIcon result;
    // One picture for ordinary and one for double-density screens: radius 20 gives 40 and 80
    // pixels a side. The pixel ratio is set before painting starts, so both are drawn in the same
    // 40 by 40 coordinates.
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(2 * radius, 2 * radius) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintAvatar(painter, QRectF(0, 0, 2 * radius, 2 * radius), letter);
        // Painting must end before the pixmap is handed to the icon, which would otherwise copy it
        // while a painter is still active on it.
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
    // An icon may be asked for before buildTheme has run.
    initResources();
    static QHash<QString, QByteArray> sources;
    auto it = sources.find(name);
    if (it == sources.end()) {
        QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
        // A file that cannot be opened is stored as empty data, so it is not tried again and its
        // icon comes out transparent.
        it = sources.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    // Tinting works on a copy; the cached source keeps its currentColor marks for the next colour.
    QByteArray svg = *it;
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    // Size 24 at ratio 2 makes 48 by 48 pixels, still addressed as 24 by 24 when rendering below.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The hex form put into the SVG has no alpha, so a translucent colour gets its opacity here.
    painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pixmap;
}

namespace {

// Draws the icon at the size asked for, when it is first asked for, and keeps it: most icons are
// shown at one size, many not at all before the first picture (menus, dialogs, hidden pages).
class TintedIconEngine : public QIconEngine {
public:
    TintedIconEngine(QString name, QColor color) : m_name(std::move(name)), m_color(color) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        // The icon is square, on the shorter side; an empty size still gives one pixel rather than
        // a null pixmap.
        const int side = std::max(1, std::min(size.width(), size.height()));
        // The mode sits in the low 8 bits and the side above it: side 24 gives 6144 for Normal and
        // 6145 for Disabled, so the two cannot collide.
        const quint64 key = (quint64(side) << 8) | quint64(mode);
        auto cached = m_pixmaps.constFind(key);
        if (cached != m_pixmaps.cend())
            return *cached;
        QPixmap drawn = iconPixmap(m_name, m_color, side);
        // Normal and Active use the drawing as it is; for the other modes the style derives a
        // variant from it.
        if (mode != QIcon::Normal && mode != QIcon::Active) {
            QStyleOption option;
            option.palette = QApplication::palette();
            drawn = QApplication::style()->generatedIconPixmap(mode, drawn, &option);
        }
        m_pixmaps.insert(key, drawn);
        return drawn;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // pixmap() counts in device pixels, so the size is scaled first: 20 by 20 at ratio 2
        // fetches 40 pixels. Setting the ratio next brings it back to 20 on screen, and as `drawn`
        // is a copy, the cached entry keeps its own ratio.
        QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect.topLeft(), drawn);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return QSize(side, side);
    }

    // A clone starts with an empty cache and draws its pictures again when asked.
    QIconEngine* clone() const override { return new TintedIconEngine(m_name, m_color); }
    QString key() const override { return QStringLiteral("corvane-tinted"); }
    QString iconName() override { return m_name; }

private:
    const QString m_name;
    const QColor m_color;
    QHash<quint64, QPixmap> m_pixmaps;
};

} // namespace

QIcon icon(const QString& name, const QColor& color) {
    // QIcon takes ownership of the engine.
    return QIcon(new TintedIconEngine(name, color));
}

void makeChip(QPushButton* button) {
    button->setProperty("chip", true);
    button->setCheckable(true);
    auto update = [button](bool checked) {
        button->setIcon(checked ? icon(QStringLiteral("check"), magenta) : QIcon());
    };
    QObject::connect(button, &QPushButton::toggled, button, update);
    // toggled reports changes only, so a button that is already checked needs this first call to
    // get its mark.
    update(button->isChecked());
}

QPushButton* textButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // The sheet's flat="true" selector reads QPushButton's own flat property, so no dynamic one is
    // needed.
    button->setFlat(true);
    return button;
}

QPushButton* outlinedButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Set before the button is first styled. Changing a dynamic property afterwards does not
    // restyle the widget by itself.
    button->setProperty("outlined", true);
    return button;
}

QPushButton* whiteButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("tone", QStringLiteral("white"));
    return button;
}

QLabel* formError(QWidget* parent) {
    auto* line = new QLabel(parent);
    line->setWordWrap(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, error);
    line->setPalette(palette);
    // Hidden, it takes no room in a layout. Setting a text does not show it, so the caller must do
    // that too.
    line->hide();
    return line;
}

QLabel* fieldLabel(const QString& text, QWidget* field, QWidget* parent) {
    auto* caption = new QLabel(text, parent);
    // With a buddy, an ampersand in `text` marks a shortcut key that moves the focus to the field
    // instead of being displayed.
    caption->setBuddy(field);
    QFont font = caption->font();
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    caption->setFont(font);
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText, muted);
    caption->setPalette(palette);
    field->setAccessibleName(text);
    return caption;
}

namespace {

// Returns the type it was given, so elidedLabel gets an ElidedLabel back without a cast.
template <typename L> L* sizedLabel(L* label, int pixelSize, QFont::Weight weight) {
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

} // namespace

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    return sizedLabel(new QLabel(text, parent), pixelSize, weight);
}

// The label keeps the whole text, and shortening happens at paint time. The tooltip and the
// accessible name give the part that may be cut off, so change the text through here to keep the
// three in step.
void ElidedLabel::setFullText(const QString& text) {
    setText(text);
    setAccessibleName(text);
    setToolTip(text);
}

// Worked out from the current width on each call, so it follows a resize with nothing stored.
QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

// A zero minimum width lets a layout squeeze the label. With QLabel's own hint the layout would
// hold it at its text width, leaving nothing to elide.
QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

// Replaces QLabel's painting altogether, so the text is drawn as one plain line, without rich text
// or wrapping.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

ElidedLabel* elidedLabel(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    return sizedLabel(new ElidedLabel(text, parent), pixelSize, weight);
}

Card::Card(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground, false);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(cardBorder, 1));
    painter.setBrush(Qt::white);
    // Moved in by half a pixel so that the one-pixel border fills whole pixels. On the widget's
    // very edge half of it would be clipped and the rest blurred.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cardRadius, cardRadius);
}

GradientCard::GradientCard(QWidget* parent, int radius) : QWidget(parent), m_radius(radius) {
    // The property makes the sheet turn the labels inside white; the palette below does the same
    // for children that take their colours from it.
    setProperty("onGradient", true);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::ButtonText, Qt::white);
    setPalette(p);
}

void GradientCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintGradient(painter, rect(), m_radius);
}

Switch::Switch(QWidget* parent, bool onGradient)
    : QAbstractButton(parent), m_onGradient(onGradient), m_slide(new QVariantAnimation(this)) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    m_slide->setDuration(120);
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_position = v.toReal();
        update();
    });
    // m_position is the thumb as drawn, from 0 (off) to 1 (on), and may lag behind isChecked()
    // during a slide.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        m_slide->stop();
        // Starting from the drawn position avoids a jump when the switch is flipped back midway:
        // turned off at 0.6, it slides from 0.6 to 0.
        m_slide->setStartValue(m_position);
        m_slide->setEndValue(on ? 1.0 : 0.0);
        // A hidden switch takes its end position at once, so it does not slide when it is next
        // shown.
        if (isVisible())
            m_slide->start();
        else
            m_position = on ? 1.0 : 0.0;
    });
}

QSize Switch::sizeHint() const {
    // Matches the track that paintEvent draws and centres; a larger widget only adds empty space
    // around it.
    return {52, 32};
}

void Switch::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void Switch::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void Switch::paintEvent(QPaintEvent*) {
    // With no slide running (state 0 is Stopped) the position is taken afresh from the checked
    // state. This also covers a change made while signals were blocked, which the toggled handler
    // does not see.
    if (!m_slide->state())
        m_position = isChecked() ? 1.0 : 0.0;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(0, 0, 52, 32).translated((width() - 52) / 2.0, (height() - 32) / 2.0);
    const bool on = isChecked();
    QColor trackColor, thumbColor, border;
    if (m_onGradient) {
        trackColor = on ? QColor(Qt::white) : QColor(255, 255, 255, 70);
        thumbColor = on ? magenta : QColor(Qt::white);
        border = on ? QColor(Qt::white) : QColor(255, 255, 255, 200);
    } else {
        trackColor = on ? magenta : greyFill;
        thumbColor = on ? QColor(Qt::white) : muted;
        border = on ? magenta : muted;
    }
    if (!isEnabled()) {
        // Multiplies the alpha instead of setting it, so a track that is already translucent on a
        // gradient fades in proportion.
        trackColor.setAlphaF(trackColor.alphaF() * 0.4);
        thumbColor.setAlphaF(thumbColor.alphaF() * 0.5);
        border.setAlphaF(border.alphaF() * 0.4);
    }
    painter.setPen(QPen(border, 2));
    painter.setBrush(trackColor);
    // Inset by 1, half the pen's width, to keep the border inside the track. That leaves a height
    // of 30, and radius 15 makes the ends full half circles.
    painter.drawRoundedRect(track.adjusted(1, 1, -1, -1), 15, 15);
    // The thumb grows from 16 to 24 as it travels, its centre going from 16 to 36 pixels past the
    // track's left edge; halfway it is 20 wide at 26.
    const qreal diameter = 16 + 8 * m_position;
    const qreal cx = track.left() + 16 + (track.width() - 32) * m_position;
    painter.setPen(Qt::NoPen);
    painter.setBrush(thumbColor);
    painter.drawEllipse(QPointF(cx, track.center().y()), diameter / 2, diameter / 2);
    // The halo marks keyboard focus as well as the mouse. It is painted last but translucent, so
    // the thumb shows through.
    if (hasFocus() || m_hover) {
        QColor halo = m_onGradient ? QColor(255, 255, 255, 60) : QColor(magenta.red(), 0, 132, 30);
        painter.setBrush(halo);
        painter.drawEllipse(QPointF(cx, track.center().y()), 15, 15);
    }
}

} // namespace corvane::theme
