/*
 * Lists the signed-in account's devices as cards and starts the registration of new ones. The
 * first show event, the refresh button and a completed registration all lead to _loadDevices(),
 * which fetches the devices, then the model catalogue, and stores either both or an error.
 * rebuildCards() makes a blank card per device; showState() then fills in the texts and picks
 * which of spinner, message and cards is visible, so it has to follow a change to the lists or
 * flags. A generation counter lets a newer load overrule one still waiting.
 */
#include "ui/pages/devices_page.h"

#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/state.h"
#include "core/text.h"
#include "ui/components/spinner.h"
#include "ui/pages/register_device_form.h"
#include "ui/pages/register_device_sheet.h"
#include "ui/theme.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

enum class Glyph { plus, refresh };

// Line icons drawn in a theme colour, so they follow light and dark.
QIcon glyphIcon(Glyph glyph, const QColor &colour)
{
    // The pixmap holds 40 x 40 real pixels for a 20 x 20 icon; the device pixel ratio of 2 lets
    // the drawing below use coordinates from 0 to 20.
    constexpr int size = 20;
    constexpr qreal scale = 2.0;
    QPixmap pixmap(static_cast<int>(size * scale), static_cast<int>(size * scale));
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    if (glyph == Glyph::plus) {
        painter.drawLine(QPointF(10, 4), QPointF(10, 16));
        painter.drawLine(QPointF(4, 10), QPointF(16, 10));
    } else {
        const QRectF ring(4, 4, 12, 12);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: the
        // stroke runs from 60 degrees through 280 more to 340, leaving a gap of 80 on the right.
        painter.drawArc(ring, 60 * 16, 280 * 16);
        // The arrow head at the arc's open end, pointing along the turn.
        const qreal end = 60.0 * std::numbers::pi / 180.0;
        // Painter y grows downwards, hence the minus before the sine. With radius 6 around (10,
        // 10) the tip lands on about (13, 4.8), where the arc starts.
        const QPointF tip(10 + 6 * std::cos(end), 10 - 6 * std::sin(end));
        QPainterPath head;
        head.moveTo(tip + QPointF(-3.5, -1.5));
        head.lineTo(tip);
        head.lineTo(tip + QPointF(-0.5, 3.5));
        painter.drawPath(head);
    }
    return QIcon(pixmap);
}

// The system's fixed-width font, one pixel smaller than the base. A base sized in points reports
// -1 as its pixel size, and 13 is used instead.
QFont monospaced(const QFont &base)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(base.pixelSize() > 0 ? base.pixelSize() - 1 : 13);
    return font;
}

// Builds a card's title and subtitle, with a dash for an empty name or serial. Name "Cam" with
// is_default true, serial "S1", no kit and vendor " V " give "Cam · Default" and "S1 · V".
std::pair<QString, QString> cardTexts(const Json &device, bool zh)
{
    const QString name = stringMember(device, "name").value_or(QString());
    QString title = name.isEmpty() ? QStringLiteral("—") : name;
    // value() throws on JSON that is not an object, so the type is tested first. Only a real
    // boolean true marks the default; 1 or "true" does not.
    if (device.is_object() && device.value("is_default", Json()) == Json(true))
        title += QStringLiteral(" · ") + tr2(zh, "默认", "Default");

    const QString serial = stringMember(device, "serial_number").value_or(QString());
    QStringList parts{serial.isEmpty() ? QStringLiteral("—") : serial};
    const QString kit = stringMember(device, "kit").value_or(QString());
    if (!kit.isEmpty()) parts << kitLabel(zh, kit);
    const QString vendor = stringMember(device, "vendor").value_or(QString()).trimmed();
    if (!vendor.isEmpty()) parts << vendor;
    return {title, parts.join(QStringLiteral(" · "))};
}

} // namespace

DevicesPage::DevicesPage(UiServices &services, QWidget *parent) : QWidget(parent), ui(services)
{
    setObjectName(QStringLiteral("DevicesPage"));
    auto *scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    scroller->setWidget(content);
    // setWidget() turns background filling on for the widget it takes, so the fills are cleared
    // after that call, not before.
    scroller->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);

    title = new QLabel(content);
    setTextLook(*title, TextLook::heading);
    refreshButton = new QPushButton(content);
    refreshButton->setObjectName(QStringLiteral("refreshDevices"));
    setButtonLook(*refreshButton, ButtonLook::text);
    refreshButton->setIconSize(QSize(20, 20));
    registerButton = new QPushButton(content);
    registerButton->setObjectName(QStringLiteral("registerDevice"));
    setButtonLook(*registerButton, ButtonLook::outlined);
    registerButton->setIconSize(QSize(18, 18));
    hint = new QLabel(content);
    hint->setWordWrap(true);
    setTextLook(*hint, TextLook::label);
    spinner = new Spinner(content);
    message = new QLabel(content);
    message->setObjectName(QStringLiteral("devicesMessage"));
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextLook(*message, TextLook::label);
    cardBox = new QWidget(content);
    cardBox->setObjectName(QStringLiteral("deviceCards"));
    cardLayout = new QVBoxLayout(cardBox);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(title, 1);
    header->addWidget(refreshButton);
    header->addWidget(registerButton);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    layout->addLayout(header);
    layout->addWidget(hint);
    layout->addSpacing(8);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addWidget(message);
    layout->addWidget(cardBox);
    layout->addStretch(1);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroller);

    connect(refreshButton, &QPushButton::clicked, this, &DevicesPage::refresh);
    connect(registerButton, &QPushButton::clicked, this, &DevicesPage::registerDevice);
    connect(&ui.state, &AppState::changed, this, &DevicesPage::showState);
    repaintIcons();
    showState();
}

void DevicesPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (loadScheduled) return;
    loadScheduled = true;
    // Queued behind the first paint, so the page is on screen (with its spinner) before anything is asked.
    QTimer::singleShot(0, this, [this] { startDetached(_loadDevices(), QStringLiteral("loading devices")); });
}

void DevicesPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    // A new theme: the icons and the card lines carry colours of their own.
    repaintIcons();
    // showState() recolours the card lines only inside its text block, which it skips while the
    // language is unchanged; forgetting the language makes that block run.
    textsZh.reset();
    showState();
}

void DevicesPage::repaintIcons()
{
    const ColourRoles &colours = colourRolesOf(*this);
    refreshButton->setIcon(glyphIcon(Glyph::refresh, colours.onSurfaceVariant));
    registerButton->setIcon(glyphIcon(Glyph::plus, colours.primary));
}

void DevicesPage::refresh()
{
    startDetached(_loadDevices(), QStringLiteral("loading devices"));
}

void DevicesPage::registerDevice()
{
    // The sheet gets the catalogue as it stands, so it does not open during a load. `loading`
    // starts out true, which covers the time before the first load as well.
    if (loading) return;
    startDetached(_onRegister(), QStringLiteral("device registration"));
}

// Each call takes a new number and compares it after waiting. If load 1 is pending when load 2
// starts, the counter stands at 2, and load 1 leaves without touching the lists, `loading` or
// `problem`, which by then belong to load 2.
QCoro::Task<void> DevicesPage::_loadDevices()
{
    const int generation = ++loadGeneration;
    const std::shared_ptr<const OndrelApi> api = ui.state.api();
    // Without a client the list is emptied at once. The number taken above already makes a load
    // that is still waiting give up.
    if (!api) {
        loading = false;
        deviceList.clear();
        rebuildCards();
        showState();
        co_return;
    }
    loading = true;
    problem.reset();
    showState();

    // The page may be destroyed while a request is pending. This pointer is therefore tested after
    // a wait and ahead of `loadGeneration`, since reading a member of a destroyed page would be
    // invalid.
    const QPointer<DevicesPage> self(this);
    std::optional<QString> failure;
    Json reply;
    std::vector<Json> names;
    try {
        QCoro::Task<Json> mine = api->myDevices();
        reply = co_await std::move(mine);
        if (!self || generation != loadGeneration) co_return;
        QCoro::Task<std::vector<Json>> catalogue = api->deviceNames();
        names = co_await std::move(catalogue);
    } catch (const ApiException &e) {
        failure = e.message();
    } catch (...) {
        failure = describe(std::current_exception());
    }
    if (!self || generation != loadGeneration) co_return;
    loading = false;
    // One failed request fails the whole load: devices that did arrive are dropped when the
    // catalogue does not follow.
    if (failure) {
        // The lists keep what they had; the error stands in their place.
        problem = failure;
    } else {
        // A reply that is no object, or whose "devices" is no array, yields an empty list and not
        // an error.
        const auto devices = reply.is_object() ? reply.find("devices") : reply.end();
        deviceList.clear();
        if (reply.is_object() && devices != reply.end() && devices->is_array())
            deviceList.assign(devices->begin(), devices->end());
        modelList = std::move(names);
        rebuildCards();
    }
    showState();
}

// A sheet that ends without a registration leaves the list alone. The page may have gone while the
// sheet was open, so `self` is tested before the reload.
QCoro::Task<void> DevicesPage::_onRegister()
{
    const QPointer<DevicesPage> self(this);
    RegisterSheetOptions options;
    options.names = modelList;
    QCoro::Task<bool> sheet = showRegisterDeviceSheet(this, ui, std::move(options));
    const bool registered = co_await std::move(sheet);
    if (!self || !registered) co_return;
    co_await _loadDevices();
}

// Deleting a frame takes its two labels along and frees its place in the layout. The new labels
// stay blank here; clearing `textsZh` at the end makes the next showState() fill them. Card i
// belongs to deviceList[i], so a changed list needs this call.
void DevicesPage::rebuildCards()
{
    for (const Card &card : cards)
        delete card.frame;
    cards.clear();
    for (size_t i = 0; i < deviceList.size(); ++i) {
        auto *frame = new QFrame(cardBox);
        frame->setObjectName(QStringLiteral("deviceCard"));
        markCard(*frame);
        auto *name = new QLabel(frame);
        QFont bold = name->font();
        bold.setWeight(QFont::DemiBold);
        name->setFont(bold);
        name->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *line = new QLabel(frame);
        line->setFont(monospaced(font()));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QPalette quiet = line->palette();
        quiet.setColor(QPalette::WindowText, colourRolesOf(*this).onSurfaceVariant);
        line->setPalette(quiet);
        auto *inner = new QVBoxLayout(frame);
        inner->setContentsMargins(16, 12, 16, 12);
        inner->setSpacing(4);
        inner->addWidget(name);
        inner->addWidget(line);
        cardLayout->addWidget(frame);
        cards.push_back(Card{frame, name, line});
    }
    textsZh.reset();
}

void DevicesPage::showState()
{
    const bool zh = ui.state.zh();
    const bool registering = ui.state.isCollector();
    // An empty `textsZh` differs from both true and false, so a reset forces this block. Otherwise
    // the texts are rewritten only after a change of language.
    if (textsZh != zh) {
        textsZh = zh;
        title->setText(tr2(zh, "设备管理", "Devices"));
        refreshButton->setToolTip(tr2(zh, "刷新设备", "Refresh devices"));
        refreshButton->setAccessibleName(refreshButton->toolTip());
        registerButton->setText(tr2(zh, "登记设备", "Register device"));
        registerButton->setAccessibleName(registerButton->text());
        hint->setText(tr2(zh, "登记序列号后，上传时按 SN 认设备并绑定采集员。",
                          "Register the serial so uploads resolve the device and collector."));
        const ColourRoles &colours = colourRolesOf(*this);
        for (size_t i = 0; i < cards.size() && i < deviceList.size(); ++i) {
            const auto [head, line] = cardTexts(deviceList[i], zh);
            cards[i].title->setText(head);
            cards[i].subtitle->setText(line);
            QPalette quiet = cards[i].subtitle->palette();
            quiet.setColor(QPalette::WindowText, colours.onSurfaceVariant);
            cards[i].subtitle->setPalette(quiet);
        }
    }
    refreshButton->setEnabled(!loading);
    registerButton->setVisible(registering);
    registerButton->setEnabled(!loading);
    spinner->setVisible(loading);

    // An error wins over the empty message, and during a load neither appears. After a failed
    // reload the old cards still exist but stay hidden behind the error.
    QString shown;
    if (!loading && problem) {
        shown = *problem;
    } else if (!loading && deviceList.empty()) {
        shown = registering ? tr2(zh, "还没有设备，点右上角登记。", "No devices yet. Tap Register above.")
                            : tr2(zh, "当前账号没有绑定设备", "No devices bound to this account");
    }
    const bool asError = problem.has_value();
    if (asError != messageIsError) {
        messageIsError = asError;
        setTextLook(*message, asError ? TextLook::error : TextLook::label);
    }
    message->setText(shown);
    message->setVisible(!shown.isEmpty());
    cardBox->setVisible(!loading && !problem && !deviceList.empty());
}

// isVisibleTo() asks whether the cards would show if the page did, so the answer also holds while
// the page itself is off screen.
std::vector<std::pair<QString, QString>> DevicesPage::shownCards() const
{
    std::vector<std::pair<QString, QString>> shown;
    if (!cardBox->isVisibleTo(this)) return shown;
    for (const Card &card : cards)
        shown.emplace_back(card.title->text(), card.subtitle->text());
    return shown;
}

QString DevicesPage::shownMessage() const
{
    return message->isVisibleTo(this) ? message->text() : QString();
}

} // namespace ondrel
