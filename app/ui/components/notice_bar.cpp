#include "ui/components/notice_bar.h"

#include "ui/theme.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimerEvent>

namespace ondrel {
namespace {

constexpr int sideMargin = 16;
constexpr int bottomMargin = 16;
constexpr int widestBar = 560;

} // namespace

NoticeBar::NoticeBar(QWidget *parent) : QWidget(parent), label(new QLabel(this))
{
    setObjectName(QStringLiteral("NoticeBar"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("NoticeText"));
    layout->addWidget(label);
    restyle();
    hide();
    parent->installEventFilter(this);
}

void NoticeBar::showNotice(const QString &text)
{
    label->setText(text);
    setAccessibleName(text);
    place();
    show();
    raise();
    timer.start(shownMs, this);
    QAccessibleEvent announce(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&announce);
}

QString NoticeBar::text() const
{
    return isVisible() ? label->text() : QString();
}

bool NoticeBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
    return QWidget::eventFilter(watched, event);
}

void NoticeBar::mousePressEvent(QMouseEvent *)
{
    timer.stop();
    hide();
}

void NoticeBar::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != timer.timerId()) return QWidget::timerEvent(event);
    timer.stop();
    hide();
}

void NoticeBar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

// Centred near the bottom edge, as wide as the text needs up to a limit.
void NoticeBar::place()
{
    const QWidget *host = parentWidget();
    const int width = std::min(widestBar, host->width() - 2 * sideMargin);
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((host->width() - width) / 2, host->height() - height - bottomMargin, width, height);
}

// The inverse of the window's surface, so the message stands out in both themes.
void NoticeBar::restyle()
{
    const ColourRoles &c = colourRolesOf(*parentWidget());
    const QString sheet =
        QStringLiteral("#NoticeBar { background: %1; border-radius: 8px; } #NoticeText { color: %2; }")
            .arg(c.onSurface.name(), c.surface.name());
    // A new sheet changes the palette again; only a real change of colours is applied.
    if (sheet != styleSheet()) setStyleSheet(sheet);
}

} // namespace ondrel
