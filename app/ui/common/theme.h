#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QWidget>

class QApplication;
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPainter;
class QPushButton;
class QRectF;
class QVariantAnimation;

// The one place for the look of every screen: colours, radii, sizes, the application style
// sheet and palette, and the few painted widgets the screens share.
namespace corvane::theme {

// Brand and surface colours.
inline const QColor magenta{0xD6, 0x00, 0x84};          // primary
inline const QColor pink{0xFF, 0x66, 0xC4};             // secondary, start of the gradient
inline const QColor primaryContainer{0xFF, 0xF0, 0xF8}; // selected chips, pale fills
inline const QColor onPrimaryContainer{0x6B, 0x00, 0x42};
inline const QColor surfaceLow{0xFF, 0xF8, 0xFC}; // low surface container
inline const QColor cardBorder{0xF6, 0xD3, 0xE7};
inline const QColor ink{0x2B, 0x2B, 0x2B};     // text and app-bar foreground
inline const QColor muted{0x6E, 0x6A, 0x6D};   // secondary text
inline const QColor outline{0xC9, 0xB9, 0xC2}; // field outlines
inline const QColor online{0x1E, 0x9E, 0x5A};  // online devices, finished transfers
inline const QColor amber{0xFF, 0xA0, 0x00};   // warnings
inline const QColor error{0xBA, 0x1A, 0x1A};
inline const QColor greyFill{0xEE, 0xEC, 0xED}; // inactive pills

// Radii and sizes, in logical pixels.
inline constexpr int cardRadius = 16;
inline constexpr int fieldRadius = 12;
inline constexpr int buttonRadius = 12;
inline constexpr int buttonHeight = 48;
inline constexpr int headerHeight = 64;

// Palette, style sheet and font of the whole application.
void buildTheme(QApplication& application);

// The brand gradient (#FF66C4 top left to #D60084 bottom right) in a rounded rectangle.
void paintGradient(QPainter& painter, const QRectF& rect, qreal radius);
// A round avatar (magenta disc) showing `letter` in bold white.
void paintAvatar(QPainter& painter, const QRectF& rect, const QString& letter);
// The avatar as an icon of diameter 2 × radius.
QIcon avatarIcon(const QString& letter, int radius);

// An icon of the resource file (":/icons/<name>.svg") drawn in `color`. The SVGs are drawn in
// black; the colour replaces it, so one file serves every surface.
QIcon icon(const QString& name, const QColor& color = ink);
QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);

// A checkable chip: the dynamic property chip=true styles it; the check mark shows while checked.
void makeChip(QPushButton* button);
// A segmented selector: checkable buttons side by side in one rounded outline, added to `row`,
// exactly one of them checked at a time, without check marks. The buttons' ids are their indexes.
QButtonGroup* segmentedSelector(const QStringList& labels, QHBoxLayout* row, QWidget* parent);
// A text (flat) button in the brand colour.
QPushButton* textButton(const QString& text, QWidget* parent = nullptr);
// An outlined button.
QPushButton* outlinedButton(const QString& text, QWidget* parent = nullptr);
// A filled white button for the gradient surfaces (the session bar and panel).
QPushButton* whiteButton(const QString& text, QWidget* parent = nullptr);
// A field caption shown above its field; its buddy is the field, whose accessible name it sets.
QLabel* fieldLabel(const QString& text, QWidget* field, QWidget* parent = nullptr);
// A picture at the start of `field` (a magnifier, "#"): drawn inside it, left of the text, and not
// a control of its own as a line edit's leading action would be (a nameless button).
QLabel* leadingIcon(QLineEdit* field, const QString& iconName);
// The error line under a form's fields: red, wrapped, hidden until a failure is shown.
QLabel* formError(QWidget* parent = nullptr);
// A label whose font is `pixelSize` high and `weight` heavy.
QLabel* label(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal,
              QWidget* parent = nullptr);

// A one-line label that ends its text with "…" where it is too narrow for it, instead of cutting
// it off mid-glyph. text(), and so its accessible name, stays the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    // Sets the text, and the accessible name and tooltip to it.
    void setFullText(const QString& text);
    // The text as drawn at the current width.
    QString shownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
// An ElidedLabel with the font of label().
ElidedLabel* elidedLabel(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal,
                         QWidget* parent = nullptr);

// A white flat card: radius 16, a 1-wide #F6D3E7 border.
class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A card on the brand gradient; its labels are white (the property onGradient=true does that for
// any surface; a white box inside sets onGradient=false).
class GradientCard : public QWidget {
    Q_OBJECT
public:
    explicit GradientCard(QWidget* parent = nullptr, int radius = cardRadius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_radius;
};

// An on/off switch: a rounded track with a sliding thumb. `onGradient` draws it white for the
// session bar and panel.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr, bool onGradient = false);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_onGradient;
    bool m_hover = false;
    qreal m_position = 0; // 0 off, 1 on: where the thumb is drawn
    QVariantAnimation* m_slide;
};

} // namespace corvane::theme
