/*
 * Builds the light and dark themes and applies them to the application and to single widgets. A
 * fixed set of colour roles is turned into both a palette and a style sheet, so what the sheet
 * styles and what the base style draws use the same colours. Widgets choose a look through dynamic
 * properties that the sheet's selectors match, and each change of such a property has to be
 * followed by a repolish to show. Code that paints by hand can get the matching roles back from a
 * widget's palette.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace ondrel {
namespace {

// These names are repeated literally in the selectors of styleSheetFor(); renaming one here
// without the other makes its rules stop matching, with no error.
constexpr const char *cardProperty = "ondrelCard";
constexpr const char *appBarProperty = "ondrelAppBar";
constexpr const char *buttonProperty = "ondrelButton";
constexpr const char *textProperty = "ondrelText";

// The values are written as 0xAARRGGBB, so the leading FF makes each role opaque. Translucent
// shades are derived from them later through withAlpha().
ColourRoles lightRoles()
{
    return {
        .primary = QColor::fromRgba(0xFF0C9B86),
        .onPrimary = QColor::fromRgba(0xFF04221C),
        .surface = QColor::fromRgba(0xFFFFFFFF),
        .onSurface = QColor::fromRgba(0xFF122033),
        .onSurfaceVariant = QColor::fromRgba(0xFF5B6D82),
        .outline = QColor::fromRgba(0xFFD3DEEA),
        .error = QColor::fromRgba(0xFFD12B4A),
        .background = QColor::fromRgba(0xFFEEF3F8),
        .inputFill = QColor::fromRgba(0xFFFFFFFF),
    };
}

ColourRoles darkRoles()
{
    return {
        .primary = QColor::fromRgba(0xFF2EE6C7),
        .onPrimary = QColor::fromRgba(0xFF04110E),
        .surface = QColor::fromRgba(0xFF101827),
        .onSurface = QColor::fromRgba(0xFFE8EEF8),
        .onSurfaceVariant = QColor::fromRgba(0xFF7D8EA6),
        .outline = QColor::fromRgba(0xFF1C2A3F),
        .error = QColor::fromRgba(0xFFFF5C7A),
        .background = QColor::fromRgba(0xFF070B12),
        .inputFill = QColor::fromRgba(0xFF0B1220),
    };
}

// Takes the colour by value, so the role it was derived from keeps its own alpha.
QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// Fills the three colour groups explicitly, because a role set for one group does not carry over
// to the others. Active and Inactive come out identical, so a window keeps its look when it loses
// focus.
QPalette paletteFor(const ColourRoles &c)
{
    QPalette p;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        // Disabled text keeps its hue and fades to 38 percent, so it blends with whatever surface
        // lies behind it.
        const QColor text = disabled ? withAlpha(c.onSurface, 0.38) : c.onSurface;
        p.setColor(group, QPalette::Window, c.background);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, c.inputFill);
        p.setColor(group, QPalette::AlternateBase, c.surface);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, c.surface);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::PlaceholderText,
                   disabled ? withAlpha(c.onSurfaceVariant, 0.38) : c.onSurfaceVariant);
        // A selection in a disabled widget drops to the outline colour, so it does not look
        // active.
        p.setColor(group, QPalette::Highlight, disabled ? c.outline : c.primary);
        p.setColor(group, QPalette::HighlightedText, c.onPrimary);
        p.setColor(group, QPalette::Link, c.primary);
        p.setColor(group, QPalette::LinkVisited, c.primary);
        p.setColor(group, QPalette::BrightText, c.error);
        p.setColor(group, QPalette::ToolTipBase, c.surface);
        p.setColor(group, QPalette::ToolTipText, c.onSurface);
        // Fusion draws frames and bevels from these; keep them on the outline colour so surfaces stay flat.
        p.setColor(group, QPalette::Light, c.surface);
        p.setColor(group, QPalette::Midlight, c.outline);
        p.setColor(group, QPalette::Mid, c.outline);
        p.setColor(group, QPalette::Dark, c.outline);
        p.setColor(group, QPalette::Shadow, c.outline);
    }
    return p;
}

// Writes a colour in a form the style sheet parser accepts.
QString css(const QColor &colour)
{
    // The #rrggbb form has no room for alpha, so only fully opaque colours may take it.
    if (colour.alpha() == 255) return colour.name(QColor::HexRgb);
    // All four numbers run from 0 to 255, alpha included. The light theme's tint, its primary at
    // 10 percent, becomes rgba(12, 155, 134, 25).
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// Fills the @ placeholders of one shared template, so both themes have the same rules and differ
// only in colours and in the combo box arrow. A new placeholder needs an entry in the names table,
// or it stays in the sheet as text.
QString styleSheetFor(const ColourRoles &c, bool dark)
{
    // Hover and pressed shades stay inside the primary hue; the dark primary is already bright, so it darkens.
    const QColor hover = dark ? c.primary.darker(112) : c.primary.lighter(112);
    // Pressed is the deeper shade in both themes. In the dark one the brightness is divided by
    // 1.12 on hover and by 1.25 when pressed; in the light one hover brightens and pressing
    // darkens.
    const QColor pressed = dark ? c.primary.darker(125) : c.primary.darker(112);
    // Translucent, so outlined and text buttons, menu items and combo box entries show their own
    // background through it.
    const QColor tint = withAlpha(c.primary, 0.10);
    // The plain QPushButton rules are the filled look; the outlined and text variants override
    // them through the more specific property selectors.
    QString sheet = QStringLiteral(R"(
QFrame[ondrelCard="true"] { background: @surface; border: 1px solid @outline; border-radius: 8px; }
QWidget[ondrelAppBar="true"] { background: @surface; border: none; border-bottom: 1px solid @outline; }
QPushButton { background: @primary; color: @onPrimary; border: 1px solid @primary; border-radius: 8px;
    padding: 8px 18px; font-weight: 600; }
QPushButton:hover { background: @hover; border-color: @hover; }
QPushButton:pressed { background: @pressed; border-color: @pressed; }
QPushButton:disabled { background: @outline; border-color: @outline; color: @onSurfaceVariant; }
QPushButton[ondrelButton="outlined"] { background: transparent; color: @onSurface; border: 1px solid @outline; }
QPushButton[ondrelButton="outlined"]:hover, QPushButton[ondrelButton="outlined"]:pressed { background: @tint; }
QPushButton[ondrelButton="outlined"]:disabled { background: transparent; color: @onSurfaceVariant; }
QPushButton[ondrelButton="text"] { background: transparent; color: @primary; border: 1px solid transparent;
    padding: 8px 12px; }
QPushButton[ondrelButton="text"]:hover, QPushButton[ondrelButton="text"]:pressed { background: @tint; }
QPushButton[ondrelButton="text"]:disabled { background: transparent; color: @onSurfaceVariant; }
QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox, QDoubleSpinBox {
    background: @inputFill; color: @onSurface; border: 1px solid @outline; border-radius: 8px; padding: 6px 10px;
    selection-background-color: @primary; selection-color: @onPrimary; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus {
    border: 1px solid @primary; }
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QComboBox:disabled { color: @onSurfaceVariant; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 24px; border: none;
    background: transparent; }
QComboBox::down-arrow { image: url(:/ondrel/combo-arrow-@arrow.png); width: 14px; height: 14px; }
QComboBox QAbstractItemView { background: @surface; color: @onSurface; border: 1px solid @outline;
    selection-background-color: @tint; selection-color: @onSurface; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid @onSurfaceVariant; border-radius: 4px;
    background: @inputFill; }
QCheckBox::indicator:checked { background: @primary; border-color: @primary; }
QCheckBox::indicator:disabled { border-color: @outline; }
QLabel[ondrelText="label"] { color: @onSurfaceVariant; font-size: 12px; }
QLabel[ondrelText="appBarTitle"] { color: @onSurface; font-size: 16px; font-weight: 600; }
QLabel[ondrelText="heading"] { color: @onSurface; font-size: 20px; font-weight: 600; }
QLabel[ondrelText="error"] { color: @error; }
QToolTip { background: @surface; color: @onSurface; border: 1px solid @outline; padding: 4px 8px; }
QMenu { background: @surface; color: @onSurface; border: 1px solid @outline; }
QMenu::item:selected { background: @tint; }
)");
    // Longest names first so "@onSurfaceVariant" is not cut by "@onSurface".
    const std::pair<const char *, QColor> names[] = {
        {"@onSurfaceVariant", c.onSurfaceVariant},
        {"@onSurface", c.onSurface},
        {"@onPrimary", c.onPrimary},
        {"@inputFill", c.inputFill},
        {"@surface", c.surface},
        {"@primary", c.primary},
        {"@outline", c.outline},
        {"@pressed", pressed},
        {"@hover", hover},
        {"@error", c.error},
        {"@tint", tint},
    };
    // The inserted values contain no @, so a colour already filled in cannot be mistaken for a
    // placeholder by a later pass.
    for (const auto &[name, colour] : names)
        sheet.replace(QLatin1String(name), css(colour));
    // The arrow is an image and not a colour, so this completes the file name, for example
    // combo-arrow-dark.png.
    sheet.replace(QLatin1String("@arrow"), dark ? QLatin1String("dark") : QLatin1String("light"));
    return sheet;
}

// Qt evaluates property selectors when a widget is polished, so a property changed afterwards has
// no visible effect until the widget is unpolished and polished again.
void repolish(QWidget &widget)
{
    widget.style()->unpolish(&widget);
    widget.style()->polish(&widget);
    widget.update();
}

// Changes a single style hint and leaves everything else to Fusion.
class OndrelStyle final : public QProxyStyle
{
public:
    // QProxyStyle takes ownership of the base style passed to it.
    OndrelStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

// Makes a new object on each call, so the result must be handed to an owner.
QStyle *ondrelStyle()
{
    return new OndrelStyle;
}

QFont ondrelFont(const QFont &platformFont)
{
    // Starting from a copy keeps the platform font's other attributes, such as its weight; only
    // the families and the size are replaced.
    QFont font = platformFont;
    // The resolved face, not a generic alias such as "Sans Serif": a family list skips names it cannot find, and
    // Latin text would then be drawn by the Chinese face.
    font.setFamilies({QFontInfo(platformFont).family(), QStringLiteral("Microsoft YaHei UI"),
                      QStringLiteral("Microsoft YaHei"), QStringLiteral("PingFang SC"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                      QStringLiteral("WenQuanYi Micro Hei")});
    // A pixel size replaces the platform's point size, so the text fits the pixel measures used in
    // the style sheet.
    font.setPixelSize(14);
    return font;
}

// Only builds the values and changes nothing on screen; applyTheme() puts them into effect. The
// palette and the sheet must come from the same roles, or styled and unstyled parts of a window
// would drift apart.
OndrelTheme ondrelTheme(bool dark)
{
    OndrelTheme theme;
    theme.dark = dark;
    theme.colours = dark ? darkRoles() : lightRoles();
    theme.palette = paletteFor(theme.colours);
    theme.styleSheet = styleSheetFor(theme.colours, dark);
    return theme;
}

void applyTheme(QApplication &app, const OndrelTheme &theme)
{
    // The palette goes first: the style sheet set afterwards re-polishes every widget, which then takes the new
    // palette for everything the sheet does not name; the other way round, open screens keep parts of the old one.
    QApplication::setPalette(theme.palette);
    // Setting a sheet re-polishes the widgets, which is costly, so an unchanged one is skipped.
    if (app.styleSheet() != theme.styleSheet) app.setStyleSheet(theme.styleSheet);
}

// Returns references to statics, which stay valid until the program ends.
const ColourRoles &colourRolesOf(const QWidget &widget)
{
    static const ColourRoles light = lightRoles();
    static const ColourRoles dark = darkRoles();
    // The window colours lie far to either side of the threshold: about 243 for the light
    // background and 12 for the dark one. A widget given a window colour of its own is judged by
    // that colour instead.
    return widget.palette().color(QPalette::Window).lightness() < 128 ? dark : light;
}

// The card rule selects QFrame, so the widget has to be a QFrame or derive from it; on another
// widget the property is set but no rule matches.
void markCard(QWidget &frame)
{
    frame.setProperty(cardProperty, true);
    // Without this attribute a plain QWidget subclass does not paint the background the sheet
    // gives it.
    frame.setAttribute(Qt::WA_StyledBackground, true);
    repolish(frame);
}

// Unlike the card rule, the app bar rule selects any QWidget, so the bar need not be a frame.
void markAppBar(QWidget &bar)
{
    bar.setProperty(appBarProperty, true);
    bar.setAttribute(Qt::WA_StyledBackground, true);
    repolish(bar);
}

void setButtonLook(QPushButton &button, ButtonLook look)
{
    switch (look) {
    case ButtonLook::filled:
        // An invalid QVariant removes the dynamic property, which returns the button to the plain
        // QPushButton rules. This also undoes an earlier outlined or text look.
        button.setProperty(buttonProperty, QVariant());
        break;
    case ButtonLook::outlined:
        button.setProperty(buttonProperty, QStringLiteral("outlined"));
        break;
    case ButtonLook::text:
        button.setProperty(buttonProperty, QStringLiteral("text"));
        break;
    }
    repolish(button);
}

// The strings must equal those in the sheet's QLabel selectors; a misspelt one leaves the label
// looking like body text.
void setTextLook(QLabel &label, TextLook look)
{
    switch (look) {
    case TextLook::body:
        // Body text has no rule of its own: with the property removed, the label takes its colour
        // from the palette and its size from the font.
        label.setProperty(textProperty, QVariant());
        break;
    case TextLook::label:
        label.setProperty(textProperty, QStringLiteral("label"));
        break;
    case TextLook::appBarTitle:
        label.setProperty(textProperty, QStringLiteral("appBarTitle"));
        break;
    case TextLook::heading:
        label.setProperty(textProperty, QStringLiteral("heading"));
        break;
    case TextLook::error:
        label.setProperty(textProperty, QStringLiteral("error"));
        break;
    }
    // Needed for every look, body included, since removing a property does not restyle the label
    // either.
    repolish(label);
}

} // namespace ondrel
