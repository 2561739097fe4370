/*
 * Puts the registration form into a frameless window-modal dialog along the bottom of its host
 * window and turns the outcome into one awaited bool. The entry coroutine checks the role, fetches
 * the model records when the caller gave none, opens the sheet and waits on a promise. The form's
 * signal closes the dialog, and the dialog's closing or deletion settles that promise. While the
 * sheet is open its geometry follows the host and the form's size hint, and a dimming child of the
 * host is shown and hidden with it.
 */
#include "ui/pages/register_device_sheet.h"

#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "core/state.h"
#include "ui/pages/register_device_form.h"
#include "ui/theme.h"

#include <QCoroFuture>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPromise>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

constexpr int formMaxWidth = 720;
constexpr int sideMargin = 16;
// The part of the window that stays in sight above a sheet too tall for it.
constexpr int windowInSight = 48;

// Dims the window behind the sheet.
class Scrim final : public QWidget
{
public:
    // Clicks pass through the dimming; the sheet's modality is what blocks the window.
    explicit Scrim(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, 96));
    }
};

} // namespace

RegisterDeviceSheet::RegisterDeviceSheet(UiServices &ui, std::vector<Json> models, const QString &initialSerial,
                                         std::optional<QString> suggestedKit, QWidget *window)
    : QDialog(window, Qt::Dialog | Qt::FramelessWindowHint), host(window)
{
    setObjectName(QStringLiteral("RegisterDeviceSheet"));
    setWindowModality(Qt::WindowModal);
    auto *card = new QFrame(this);
    markCard(*card);
    scroller = new QScrollArea(card);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent: setWidget() below hands it to the scroll area, which then owns it.
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("registerSheetContent"));
    body = new RegisterDeviceForm(ui, std::move(models), initialSerial, std::move(suggestedKit), content);
    body->setMaximumWidth(formMaxWidth);
    auto *centred = new QHBoxLayout(content);
    centred->setContentsMargins(0, 0, 0, 0);
    centred->addStretch(1);
    // The weight of 100 against 1 on either side gives the form nearly the whole width until its
    // maximum; a content 1000 wide leaves it 720, with 140 on each side.
    centred->addWidget(body, 100);
    centred->addStretch(1);
    scroller->setWidget(content);
    // The card's surface shows through the scrolling area.
    scroller->viewport()->setAutoFillBackground(false);
    // setWidget() switches this fill on, so it has to be cleared after that call.
    content->setAutoFillBackground(false);
    auto *cardLayout = new QVBoxLayout(card);
    // One pixel above and below the scroller; place() adds the same two pixels to the height.
    cardLayout->setContentsMargins(1, 1, 1, 1);
    cardLayout->addWidget(scroller);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);

    const auto retitle = [this, &ui] { setWindowTitle(tr2(ui.state.zh(), "登记设备", "Register device")); };
    retitle();
    connect(&ui.state, &AppState::changed, this, retitle);
    connect(body, &RegisterDeviceForm::finished, this, [this](bool registered) {
        if (registered)
            accept();
        else
            reject();
    });
    content->installEventFilter(this);
    if (host) {
        host->installEventFilter(this);
        // A child of the host rather than of the sheet, so the sheet must hide and delete it
        // itself.
        scrim = new Scrim(host);
        scrim->hide();
    }
}

RegisterDeviceSheet::~RegisterDeviceSheet()
{
    // The pointer is null if the host went first and took the scrim with it; deleting null does
    // nothing.
    delete scrim.data();
}

void RegisterDeviceSheet::showEvent(QShowEvent *event)
{
    place();
    if (scrim) {
        scrim->setGeometry(host->rect());
        scrim->show();
        scrim->raise();
    }
    QDialog::showEvent(event);
    body->setFocus(Qt::OtherFocusReason);
}

void RegisterDeviceSheet::hideEvent(QHideEvent *event)
{
    if (scrim) scrim->hide();
    QDialog::hideEvent(event);
}

bool RegisterDeviceSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == host.data() && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        if (scrim) scrim->setGeometry(host->rect());
        place();
    } else if (watched == scroller->widget() && event->type() == QEvent::LayoutRequest) {
        // The form grew or shrank (the new-model fields, an error): the sheet follows once the layout settled.
        QTimer::singleShot(0, this, &RegisterDeviceSheet::place);
    }
    return QDialog::eventFilter(watched, event);
}

// A host 1000 by 700 gives a width of 968 and a height of at most 652; a form wanting 500 starts
// 200 below the host's top. Below 352 wide or 248 high the floors of 320 and 200 win, and the form
// scrolls when it needs more height.
void RegisterDeviceSheet::place()
{
    if (!host) return;
    const QRect area = host->geometry();
    const int width = std::max(320, area.width() - 2 * sideMargin);
    const int wanted = scroller->widget()->sizeHint().height() + 2;
    const int height = std::min(wanted, std::max(200, area.height() - windowInSight));
    setGeometry(area.x() + (area.width() - width) / 2, area.y() + area.height() - height, width, height);
}

QCoro::Task<bool> showRegisterDeviceSheet(QWidget *anchor, UiServices &ui, RegisterSheetOptions options)
{
    // The fetch below may suspend for a while, and the anchor can be deleted meanwhile.
    const QPointer<QWidget> shown(anchor);
    if (!ui.state.isCollector()) {
        ui.notices.show(tr2(ui.state.zh(), "只有采集员能登记设备", "Only collectors can register devices"));
        co_return false;
    }
    const std::shared_ptr<const OndrelApi> api = ui.state.api();
    if (!api || !anchor) co_return false;
    std::vector<Json> models = options.names.value_or(std::vector<Json>{});
    if (models.empty()) {
        std::optional<QString> failure;
        try {
            QCoro::Task<std::vector<Json>> call = api->deviceNames();
            models = co_await std::move(call);
        } catch (const ApiException &e) {
            failure = e.message();
        } catch (...) {
            // A broken connection or a malformed catalogue keeps the form closed just the same.
            failure = describe(std::current_exception());
        }
        // An empty list from the service is no failure: the form still opens, without records.
        if (failure) {
            if (shown) ui.notices.show(*failure);
            co_return false;
        }
        if (!shown) co_return false;
    }

    auto *sheet =
        new RegisterDeviceSheet(ui, std::move(models), options.initialSerial, options.suggestedKit, shown->window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // A sheet deleted with its window never reports finished; the answer is then false.
    auto answer = std::make_shared<QPromise<bool>>();
    answer->start();
    // An ordinary close emits finished and later destroyed, so both handlers share the promise and
    // the first one to run settles it.
    QObject::connect(sheet, &QDialog::finished, sheet, [answer](int result) {
        if (answer->future().isFinished()) return;
        answer->addResult(result == QDialog::Accepted);
        answer->finish();
    });
    QObject::connect(sheet, &QObject::destroyed, [answer] {
        if (answer->future().isFinished()) return;
        answer->addResult(false);
        answer->finish();
    });
    const QFuture<bool> answered = answer->future();
    // open() returns at once; the coroutine waits on the future and does not touch the sheet
    // again, since closing deletes it.
    sheet->open();
    co_return co_await answered;
}

} // namespace ondrel
