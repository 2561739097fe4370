/*
 * Shows the screen that stands in the way while the program's version is unsupported, unchecked or
 * uncheckable. refresh() maps the state's version status to one of three faces: update needed,
 * service out of reach, or checking; it sets texts and visibility and ends with restyle(), which
 * redraws the pictogram if needed. The buttons start detached coroutines or act at once, and their
 * effect on the status comes back through the state's change signal. A coroutine that resumes here
 * first checks that the page still exists.
 */
#include "ui/pages/version_required_page.h"

#include "core/app_version.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/state.h"
#include "ui/components/brand_title.h"
#include "ui/components/spinner.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ondrel {
namespace {

constexpr int columnMaxWidth = 480;
constexpr int iconSize = 48;
constexpr int padding = 24;

QPushButton *button(QWidget *parent, const char *objectName, ButtonLook look)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(objectName));
    setButtonLook(*b, look);
    return b;
}

// Sets the visible text and the accessible name together, so the two cannot drift apart when the
// language changes.
void setText(QPushButton *b, const QString &text)
{
    b->setText(text);
    b->setAccessibleName(text);
}

QLabel *centredText(QWidget *parent, const char *objectName)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// The two status pictograms, drawn in thin strokes so they follow the theme's colours: a handset with a downward
// arrow for an update, a crossed-out cloud for a service out of reach.
QPixmap statusSymbol(VersionStatus status, const QColor &colour, int size, qreal ratio)
{
    // The bitmap is sized in device pixels and then told its ratio: size 48 at ratio 2 makes 96 by
    // 96 pixels, while painting still counts in 48 units.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below are laid out on a 24 by 24 grid. At size 48 the factor is 2, so the pen of
    // 1.6 comes out 3.2 wide.
    p.scale(size / 24.0, size / 24.0);
    QPen pen(colour, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    if (status == VersionStatus::upgradeRequired) {
        // The handset's outline, a short bar near its bottom edge, then the arrow: a shaft down to
        // (12, 14) and two strokes meeting at that point.
        p.drawRoundedRect(QRectF(6, 2, 12, 20), 2, 2);
        p.drawLine(QPointF(10.5, 19), QPointF(13.5, 19));
        p.drawLine(QPointF(12, 6.5), QPointF(12, 14));
        p.drawLine(QPointF(9, 11), QPointF(12, 14));
        p.drawLine(QPointF(15, 11), QPointF(12, 14));
    } else {
        QPainterPath cloud;
        // Angles run counter-clockwise from three o'clock, so the negative sweeps draw clockwise:
        // the left bulge from its bottom to its top, the large crown, then the right bulge from
        // top to bottom. arcTo() joins each arc to the one before with a straight line, and
        // closing the path draws the flat base along y = 19.
        cloud.moveTo(7, 19);
        cloud.arcTo(QRectF(2, 11, 8, 8), 270, -180);
        cloud.arcTo(QRectF(6, 5, 11, 11), 160, -150);
        cloud.arcTo(QRectF(15, 11, 7, 8), 90, -180);
        cloud.closeSubpath();
        p.drawPath(cloud);
        p.drawLine(QPointF(3, 3), QPointF(21, 21));
    }
    return pixmap;
}

} // namespace

// Builds the widgets for all three faces at once; refresh() later decides which of them are
// visible, so a change of status creates nothing.
VersionRequiredPage::VersionRequiredPage(UiServices &services, QWidget *parent)
    : QWidget(parent), ui(services), addressText(services.state.server())
{
    scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setBackgroundRole(QPalette::Window);
    auto *content = new QWidget(scroll);
    scroll->setWidget(content);

    column = new QWidget(content);
    title = new BrandTitle(QString(), std::nullopt, column);
    spinner = new Spinner(column, iconSize);
    spinner->setObjectName(QStringLiteral("version-spinner"));
    icon = new QLabel(column);
    icon->setObjectName(QStringLiteral("version-icon"));
    // The same size as the spinner, which takes this place while a check runs.
    icon->setFixedSize(iconSize, iconSize);
    heading = centredText(column, "version-heading");
    setTextLook(*heading, TextLook::heading);
    body = centredText(column, "version-text");
    openButton = button(column, "version-open-download", ButtonLook::filled);
    downloadAddress = centredText(column, "version-download-address");
    downloadAddress->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextLook(*downloadAddress, TextLook::label);
    copyButton = button(column, "version-copy-link", ButtonLook::text);
    reconnectButton = button(column, "version-reconnect", ButtonLook::text);
    checkButton = button(column, "version-check-again", ButtonLook::text);

    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(12);
    columnLayout->addWidget(title, 0, Qt::AlignHCenter);
    columnLayout->addSpacing(8);
    columnLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    columnLayout->addWidget(icon, 0, Qt::AlignHCenter);
    columnLayout->addWidget(heading);
    columnLayout->addWidget(body);
    columnLayout->addSpacing(8);
    columnLayout->addWidget(openButton, 0, Qt::AlignHCenter);
    columnLayout->addWidget(downloadAddress);
    columnLayout->addWidget(copyButton, 0, Qt::AlignHCenter);
    columnLayout->addWidget(reconnectButton, 0, Qt::AlignHCenter);
    columnLayout->addWidget(checkButton, 0, Qt::AlignHCenter);

    // Centred between stretches rather than by alignment, so the wrapped texts are measured at the column's width.
    auto *centring = new QHBoxLayout;
    centring->addStretch();
    centring->addWidget(column);
    centring->addStretch();
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(padding, padding, padding, padding);
    // The stretches above and below centre the column vertically; a window too low for it scrolls
    // instead.
    contentLayout->addStretch();
    contentLayout->addLayout(centring);
    contentLayout->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    connect(openButton, &QPushButton::clicked, this, &VersionRequiredPage::openDownloadPage);
    connect(copyButton, &QPushButton::clicked, this, &VersionRequiredPage::copyDownloadLink);
    connect(reconnectButton, &QPushButton::clicked, this, &VersionRequiredPage::reconnect);
    connect(checkButton, &QPushButton::clicked, this, &VersionRequiredPage::checkAgain);
    connect(&ui.state, &AppState::changed, this, &VersionRequiredPage::refresh);
    refresh();
    // Gives the column a width at once; later changes come through resizeEvent().
    fitColumn();
}

QString VersionRequiredPage::headingText() const
{
    return heading->text();
}

QString VersionRequiredPage::bodyText() const
{
    return body->text();
}

void VersionRequiredPage::openDownloadPage()
{
    startDetached(runOpen(), QStringLiteral("opening the download page"));
}

QCoro::Task<> VersionRequiredPage::runOpen()
{
    const QPointer<VersionRequiredPage> self(this);
    Notices &notices = ui.notices;
    bool opened = false;
    try {
        // The address is read from the state at each click, so it is the one in force at that
        // moment.
        QCoro::Task<bool> opening = ui.urlOpener.open(ui.state.uploaderDownloadUrl());
        opened = co_await std::move(opening);
    } catch (...) {
        // A browser that cannot be started reads as not opened.
    }
    // The guard is tested before any member is used, since the page may have been deleted during
    // the wait. Without a page there is no notice, whether or not the browser opened.
    if (!self || opened) co_return;
    notices.show(
        tr2(ui.state.zh(), "无法打开浏览器，请复制下载地址", "Copy the download link and open it in your browser"));
}

void VersionRequiredPage::copyDownloadLink()
{
    QGuiApplication::clipboard()->setText(ui.state.uploaderDownloadUrl());
}

void VersionRequiredPage::reconnect()
{
    startDetached(runReconnect(), QStringLiteral("reconnecting to the service"));
}

// Two steps in a fixed order: the state takes the address first, and the version is checked only
// if it was not refused.
QCoro::Task<> VersionRequiredPage::runReconnect()
{
    const QPointer<VersionRequiredPage> self(this);
    AppState &state = ui.state;
    QCoro::Task<std::optional<QString>> applying = state.changeServer(addressText);
    // A text means the address was refused and says why; an empty answer lets the check go ahead.
    const std::optional<QString> refused = co_await std::move(applying);
    if (!self) co_return;
    if (refused) {
        ui.notices.show(*refused);
        co_return;
    }
    // The screen follows the new status through the state's notifications.
    QCoro::Task<bool> checking = state.checkVersion(true);
    // The bool is dropped, because refresh() reads the outcome from the state.
    co_await std::move(checking);
}

// Unlike reconnect(), this leaves the server address alone and just asks again.
void VersionRequiredPage::checkAgain()
{
    startDetached(ui.state.retryVersion(), QStringLiteral("checking the supported version again"));
}

void VersionRequiredPage::refresh()
{
    const AppState &state = ui.state;
    const bool zh = state.zh();
    // Kept in the member because restyle() needs it when a palette change calls it outside of
    // refresh().
    status = state.versionStatus();
    const bool upgrade = status == VersionStatus::upgradeRequired;
    const bool unavailable = status == VersionStatus::unavailable;
    // Anything else (a check running, or a verdict the frame is about to leave this screen for) reads as checking.
    const bool checking = !upgrade && !unavailable;

    title->setTitle(tr2(zh, "Ondrel 上传", "Ondrel Upload"));
    // Spinner and pictogram exclude each other, so one of the two is always on show.
    spinner->setVisible(checking);
    icon->setVisible(!checking);
    if (upgrade) {
        heading->setText(tr2(zh, "请升级上传工具", "Update uploader to continue"));
        // Without a known minimum the sentence is still built, with nothing in the number's place.
        const QString minimum = state.minimumVersion().value_or(QString());
        body->setText(zh ? QStringLiteral("当前版本 ") + clientVersion() + QStringLiteral("，服务端最低支持 ") +
                               minimum + QStringLiteral("。升级后才能继续使用。")
                         : QStringLiteral("Current version: ") + clientVersion() +
                               QStringLiteral(". Minimum supported: ") + minimum +
                               QStringLiteral(". Update before continuing."));
    } else {
        heading->setText(unavailable ? tr2(zh, "无法检查支持的版本", "Unable to check supported version")
                                     : tr2(zh, "正在检查支持的版本…", "Checking supported version…"));
        body->setText(tr2(zh, "连接服务端并完成版本检查后才能继续。登录信息和上传队列已保留。",
                          "Connect to the service and complete the version check to continue. Your session and "
                          "upload queue are retained."));
    }

    setText(openButton, tr2(zh, "打开下载页面", "Open download page"));
    // An upgrade offers the download button, the address and the copy button; an unreachable
    // service offers reconnecting. Checking again is offered for both, and nothing while a check
    // runs.
    openButton->setVisible(upgrade);
    downloadAddress->setText(state.uploaderDownloadUrl());
    downloadAddress->setVisible(upgrade);
    setText(copyButton, tr2(zh, "复制下载地址", "Copy download link"));
    copyButton->setVisible(upgrade);
    setText(reconnectButton, tr2(zh, "重新连接", "Reconnect"));
    reconnectButton->setVisible(unavailable);
    setText(checkButton, tr2(zh, "重新检查", "Check again"));
    checkButton->setVisible(!checking);
    // Last, because the choice of pictogram and colour depends on the status set above.
    restyle();
}

void VersionRequiredPage::restyle()
{
    // The other statuses have no pictogram. The last picture and its record stay, so coming back
    // to the same status and colour needs no redraw.
    if (status != VersionStatus::upgradeRequired && status != VersionStatus::unavailable) return;
    const ColourRoles &colours = colourRolesOf(*this);
    const QColor colour = status == VersionStatus::upgradeRequired ? colours.primary : colours.onSurfaceVariant;
    const std::pair<VersionStatus, QRgb> wanted{status, colour.rgba()};
    // refresh() runs on every state change, so the drawing is skipped while status and colour are
    // those of the last picture.
    if (drawnIcon == wanted) return;
    drawnIcon = wanted;
    icon->setPixmap(statusSymbol(status, colour, iconSize, devicePixelRatioF()));
}

void VersionRequiredPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The pictogram is a finished bitmap with the colour painted in, so a theme change reaches it
    // only by drawing it again.
    if (event->type() == QEvent::PaletteChange) restyle();
}

void VersionRequiredPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitColumn();
}

void VersionRequiredPage::fitColumn()
{
    // The page's width less the padding on both sides, between 0 and 480: a page 800 wide gives
    // 480, one 400 wide gives 352, and one 40 wide gives 0 instead of -8. The width is fixed so
    // that the wrapped texts get their height from it.
    column->setFixedWidth(qMax(0, qMin(columnMaxWidth, width() - 2 * padding)));
}

} // namespace ondrel
