#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QLabel;
class QPushButton;
class QStyle;
class QWidget;

namespace ondrel {

// The colour roles both themes are described by.
struct ColourRoles
{
    QColor primary;
    QColor onPrimary;
    QColor surface;          // cards, app bar
    QColor onSurface;        // text, app bar title
    QColor onSurfaceVariant; // labels, secondary text
    QColor outline;          // borders, dividers
    QColor error;
    QColor background; // screen background
    QColor inputFill;
};

struct OndrelTheme
{
    bool dark = false;
    ColourRoles colours;
    QPalette palette;
    QString styleSheet;
};

OndrelTheme ondrelTheme(bool dark);

// Fusion, the same on every platform, without the stock pictograms it puts on dialog buttons ("OK", "Cancel"),
// which do not belong on flat text buttons. The application takes ownership.
QStyle *ondrelStyle();

// The body font of the client: 14 px in the platform's own face, with Simplified Chinese faces ahead of the
// platform's fallback for Han text, which on a system that is not set to Chinese picks Japanese glyph forms.
QFont ondrelFont(const QFont &platformFont);

// Installs palette and style sheet application-wide; every open window repaints.
void applyTheme(QApplication &app, const OndrelTheme &theme);

// The roles of the theme a widget is currently drawn with (dark or light, told from its palette).
const ColourRoles &colourRolesOf(const QWidget &widget);

// How widgets ask the style sheet for the flat card, button and text looks.
enum class ButtonLook { filled, outlined, text };
enum class TextLook { body, label, appBarTitle, error, heading };

void markCard(QWidget &frame);
void setButtonLook(QPushButton &button, ButtonLook look);
void setTextLook(QLabel &label, TextLook look);
void markAppBar(QWidget &bar);

} // namespace ondrel
