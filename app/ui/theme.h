#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;
class QLabel;
class QPushButton;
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
