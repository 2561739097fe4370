/*
 * Frames four tabs with a title bar above and navigation buttons below. The jobs screen is built
 * at once, the others when _selectTab() first reaches them, each replacing an empty placeholder in
 * the stack. A folder dropped on the jobs tab goes through openFolder() into a fresh NewJobPanel,
 * and a created job leads back to the jobs tab and leaves a blank panel behind. `selected` and
 * `dropped` carry the state between these steps, so they are set before the code that reads them
 * runs.
 */
#include "ui/pages/home_shell.h"

#include "capture/drop_paths.h"
#include "core/bilingual.h"
#include "core/state.h"
#include "ui/components/brand_title.h"
#include "ui/components/line_icons.h"
#include "ui/components/profile_editor.h"
#include "ui/pages/devices_page.h"
#include "ui/pages/job_detail_page.h"
#include "ui/pages/new_job_panel.h"
#include "ui/pages/queue_page.h"
#include "ui/pages/settings_page.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace ondrel {

// Lies over the whole shell while something is dragged over the jobs tab; it
// never takes the pointer.
class DropOverlay final : public QWidget
{
public:
    // The explicit hide() matters: without it, Qt would show this child together with the shell.
    // It also lets isHidden() tell whether a drag is being displayed.
    explicit DropOverlay(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("DropOverlay"));
        hide();
    }

    void setText(const QString &value)
    {
        text = value;
        update();
    }
    QString shownText() const { return text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ColourRoles &c = colourRolesOf(*this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor wash = c.primary;
        wash.setAlphaF(0.12);
        p.fillRect(rect(), wash);

        QFont font = p.font();
        font.setPixelSize(18);
        font.setWeight(QFont::DemiBold);
        p.setFont(font);
        const int padding = 24;
        // Leaves 24 pixels of padding and 24 of margin on either side. In a shell 800 wide the
        // text wraps at 704 and the card is at most 752 for text that fits; below 216 the text
        // width stays at 120.
        const int maxWidth = std::max(120, width() - 4 * padding);
        const QRect needed =
            p.fontMetrics().boundingRect(QRect(0, 0, maxWidth, 1000), Qt::AlignCenter | Qt::TextWordWrap, text);
        QRect card(0, 0, needed.width() + 2 * padding, needed.height() + 2 * padding);
        card.moveCenter(rect().center());
        p.setPen(QPen(c.outline, 1));
        p.setBrush(c.surface);
        p.drawRoundedRect(card, 12, 12);
        p.setPen(c.onSurface);
        // Shrinking the card by the padding gives back the measured size, so the text wraps here
        // as it did when measured.
        p.drawText(card.adjusted(padding, padding, -padding, -padding), Qt::AlignCenter | Qt::TextWordWrap, text);
    }

private:
    QString text;
};

namespace {

// Entry i names navigation button i, whose group id is passed to _selectTab() as the tab index, so
// the order here must match the tabs.
const char *const navNames[] = {"nav-jobs", "nav-new-job", "nav-devices", "nav-settings"};

} // namespace

HomeShell::HomeShell(UiServices &services, QWidget *parent) : QWidget(parent), ui(services)
{
    setAcceptDrops(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("HomeTitleBar"));
    markAppBar(*bar);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 8, 8, 8);
    QFont brandFont = font();
    brandFont.setPixelSize(22);
    brandFont.setBold(true);
    brand = new BrandTitle(QString(), brandFont, bar);
    barLayout->addWidget(brand, 1);
    accountButton = new QPushButton(bar);
    accountButton->setObjectName(QStringLiteral("home-account"));
    setButtonLook(*accountButton, ButtonLook::text);
    connect(accountButton, &QPushButton::clicked, this, [this] { _selectTab(settingsTab); });
    barLayout->addWidget(accountButton);
    newJobButton = new QToolButton(bar);
    newJobButton->setObjectName(QStringLiteral("home-new-job"));
    newJobButton->setAutoRaise(true);
    newJobButton->setIconSize(QSize(22, 22));
    connect(newJobButton, &QToolButton::clicked, this, [this] { _selectTab(newJobTab); });
    barLayout->addWidget(newJobButton);
    layout->addWidget(bar);

    // Empty placeholders give the stack its four indexes from the start, so a screen can be built
    // later without moving the others.
    body = new QStackedWidget(this);
    for (int i = 0; i < 4; ++i) {
        slots[i] = new QWidget(body);
        body->addWidget(slots[i]);
    }
    layout->addWidget(body, 1);

    auto *nav = new QWidget(this);
    nav->setObjectName(QStringLiteral("HomeNavigation"));
    markAppBar(*nav);
    auto *navLayout = new QHBoxLayout(nav);
    navLayout->setContentsMargins(8, 4, 8, 4);
    navLayout->setSpacing(4);
    navigation = new QButtonGroup(this);
    navigation->setExclusive(true);
    for (int i = 0; i < 4; ++i) {
        auto *button = new QToolButton(nav);
        button->setObjectName(QString::fromLatin1(navNames[i]));
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setMinimumHeight(44);
        navigation->addButton(button, i);
        navLayout->addWidget(button);
        navButtons[i] = button;
    }
    // Checking a button in code does not emit idClicked, so this selects no tab.
    navButtons[jobsTab]->setChecked(true);
    connect(navigation, &QButtonGroup::idClicked, this, [this](int id) { _selectTab(id); });
    layout->addWidget(nav);

    overlay = new DropOverlay(this);
    // Has to come after the bars, buttons and overlay exist, because buildTab() ends in retext(),
    // which writes to them.
    buildTab(jobsTab);

    connect(&ui.state, &AppState::changed, this, &HomeShell::retext);
    retext();
    restyleIcons();
}

HomeShell::~HomeShell() = default;

// Returns the placeholder for a tab that has not been built yet, and null for an index outside 0
// to 3.
QWidget *HomeShell::tabWidget(int index) const
{
    if (index < 0 || index >= 4) return nullptr;
    if (index == newJobTab) return newJobSlot ? newJobSlot : slots[index];
    return body->widget(index);
}

NewJobPanel *HomeShell::newJobPanel() const
{
    return panel.data();
}

// Asks isHidden() and not isVisible(), so the answer does not depend on the shell itself being on
// screen.
bool HomeShell::showsDropOverlay() const
{
    return !overlay->isHidden();
}

// `selected` is set first because setDragging(), buildTab() and replaceNewJobPanel() read it. The
// button is checked here as well, since a tab can also be chosen by code, such as after a drop,
// and not by a click on it.
void HomeShell::_selectTab(int index)
{
    if (index < 0 || index >= 4) return;
    selected = index;
    setDragging(false);
    if (!visitedTabs.contains(index)) {
        visitedTabs.insert(index);
        buildTab(index);
    }
    body->setCurrentIndex(index);
    navButtons[index]->setChecked(true);
    if (panel) panel->setTabShown(index == newJobTab);
}

void HomeShell::_dropOnHome(const QStringList &paths)
{
    if (selected != jobsTab) return;
    openFolder(paths);
}

void HomeShell::openFolder(const QStringList &paths)
{
    const std::optional<QString> folder = droppedSessionFolder(paths);
    setDragging(false);
    if (!folder) {
        ui.notices.show(tr2(ui.state.zh(), "请拖入文件夹", "Drop a folder"));
        return;
    }
    dropped = folder;
    ++generation;
    // A panel takes its folder when constructed, so an existing one is replaced. If the tab was
    // not visited yet, _selectTab() builds it and the panel picks up `dropped` there; either way
    // one new panel is made.
    if (visitedTabs.contains(newJobTab)) replaceNewJobPanel();
    _selectTab(newJobTab);
}

// The order counts: `dropped` is cleared so that the next panel starts without a folder, and the
// jobs tab is selected first so that this panel is told it is not shown.
void HomeShell::_jobCreated()
{
    dropped.reset();
    ++generation;
    _selectTab(jobsTab);
    replaceNewJobPanel();
}

void HomeShell::buildTab(int index)
{
    QWidget *screen = nullptr;
    switch (index) {
    case jobsTab: {
        auto *queue = new QueuePage(ui, body);
        connect(queue, &QueuePage::newJobRequested, this, [this] { _selectTab(newJobTab); });
        screen = queue;
        break;
    }
    case newJobTab: {
        newJobSlot = new QWidget(body);
        newJobSlot->setObjectName(QStringLiteral("NewJobTab"));
        newJobLayout = new QVBoxLayout(newJobSlot);
        newJobLayout->setContentsMargins(16, 16, 16, 12);
        newJobHeading = new QLabel(newJobSlot);
        QFont heading = newJobHeading->font();
        heading.setPixelSize(18);
        heading.setBold(true);
        newJobHeading->setFont(heading);
        newJobLayout->addWidget(newJobHeading);
        screen = newJobSlot;
        break;
    }
    case devicesTab:
        screen = new DevicesPage(ui, body);
        break;
    case settingsTab:
        screen = new SettingsPage(ui, body);
        break;
    default:
        return;
    }
    // The screen goes in before the placeholder comes out, which keeps the later indexes right.
    // For index 2, the screen takes 2, the placeholder moves to 3 and the last slot to 4; the
    // removal then brings that slot back to 3. removeWidget() does not delete, hence
    // deleteLater().
    QWidget *placeholder = slots[index];
    body->insertWidget(index, screen);
    body->removeWidget(placeholder);
    placeholder->deleteLater();
    slots[index] = screen;
    // Removing the placeholder may have made another slot current.
    body->setCurrentIndex(selected);
    if (index == newJobTab) replaceNewJobPanel();
    retext();
}

// A new identity for the panel: the old one and its input are dropped.
void HomeShell::replaceNewJobPanel()
{
    if (!newJobLayout) return;
    // This can run inside the old panel's own jobCreated signal, so the panel is deleted only once
    // control is back in the event loop. Hiding it keeps it from sharing the tab with its
    // successor until then.
    if (panel) {
        panel->hide();
        panel->deleteLater();
    }
    panel = new NewJobPanel(ui, dropped.value_or(QString()), newJobSlot);
    panel->setTabShown(selected == newJobTab);
    connect(panel, &NewJobPanel::jobCreated, this, [this] { _jobCreated(); });
    newJobLayout->addWidget(panel, 1);
}

// The overlay is in no layout, so it is sized by hand here and in resizeEvent(), and raised above
// the bars and the stack.
void HomeShell::setDragging(bool on)
{
    dragging = on;
    overlay->setVisible(on && selected == jobsTab);
    if (!overlay->isHidden()) {
        overlay->setGeometry(rect());
        overlay->raise();
    }
}

void HomeShell::dragEnterEvent(QDragEnterEvent *event)
{
    // The new-job panel has a drop zone of its own; the other tabs take no drops.
    if (selected != jobsTab || !event->mimeData()->hasUrls()) return event->ignore();
    event->acceptProposedAction();
    setDragging(true);
}

void HomeShell::dragMoveEvent(QDragMoveEvent *event)
{
    if (selected != jobsTab) return event->ignore();
    event->acceptProposedAction();
}

void HomeShell::dragLeaveEvent(QDragLeaveEvent *event)
{
    setDragging(false);
    QWidget::dragLeaveEvent(event);
}

// Qt sends no leave event after a drop, so the overlay is taken down by openFolder(), whether or
// not a folder was found. URLs that are not local files are left out of the list.
void HomeShell::dropEvent(QDropEvent *event)
{
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    event->acceptProposedAction();
    _dropOnHome(paths);
}

void HomeShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!overlay->isHidden()) overlay->setGeometry(rect());
    // The room for the account label depends on the width, so its shortened text is worked out
    // again.
    retext();
}

void HomeShell::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) restyleIcons();
    QWidget::changeEvent(event);
}

void HomeShell::retext()
{
    const bool zh = ui.state.zh();
    brand->setTitle(tr2(zh, "Ondrel 上传", "Ondrel Upload"));
    const QString account = ui.state.signedInLabel();
    accountButton->setVisible(!account.isEmpty());
    // From 600 pixels of width the account may take 240, below that 130. A longer one ends in an
    // ellipsis, and the tooltip keeps it whole.
    const int labelWidth = width() >= 600 ? 240 : 130;
    accountButton->setText(accountButton->fontMetrics().elidedText(account, Qt::ElideRight, labelWidth));
    accountButton->setToolTip(account);
    accountButton->setAccessibleName(account);
    const QString newJob = tr2(zh, "新建作业", "New job");
    newJobButton->setToolTip(newJob);
    newJobButton->setAccessibleName(newJob);
    const QString labels[] = {tr2(zh, "作业", "Jobs"), newJob, tr2(zh, "设备管理", "Devices"),
                              tr2(zh, "设置", "Settings")};
    for (int i = 0; i < 4; ++i) {
        navButtons[i]->setText(labels[i]);
        navButtons[i]->setAccessibleName(labels[i]);
    }
    // The heading exists only once the new-job tab is built; buildTab() calls retext() to give it
    // its first text.
    if (newJobHeading) newJobHeading->setText(newJob);
    overlay->setText(tr2(zh, "松开以新建作业并识别采集目录", "Drop to create a job and identify the capture folder"));
}

void HomeShell::restyleIcons()
{
    const ColourRoles &c = colourRolesOf(*this);
    accountButton->setIcon(lineIcon(LineIcon::person, c.primary));
    newJobButton->setIcon(lineIcon(LineIcon::plus, c.onSurface, 22));
    // rgba() needs separate numbers, so the primary colour is passed for %3 as a list: #336699
    // becomes "51, 102, 153".
    const QString sheet =
        QStringLiteral("#HomeNavigation { border-bottom: none; border-top: 1px "
                       "solid %4; } QToolButton { color: %1; "
                       "border: none; border-radius: 8px; font-weight: 600; "
                       "padding: 6px; } QToolButton:checked { "
                       "color: %2; background: rgba(%3, 0.14); }")
            .arg(c.onSurfaceVariant.name(), c.primary.name(),
                 QStringLiteral("%1, %2, %3").arg(c.primary.red()).arg(c.primary.green()).arg(c.primary.blue()),
                 c.outline.name());
    // The four buttons share one parent, so the first pass sets the sheet and the comparison skips
    // the other three, as it does when the colours are unchanged.
    for (QToolButton *button : navButtons)
        if (button->parentWidget()->styleSheet() != sheet) button->parentWidget()->setStyleSheet(sheet);
}

} // namespace ondrel
