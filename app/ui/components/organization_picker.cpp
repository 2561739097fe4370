/*
 * Fills a dropdown with the organizations a service reports and signals the user's choice.
 * Construction, a new address and a refresh all pass through scheduleLoad, which restarts a
 * single-shot timer; its timeout starts the coroutine load. The generation counter ties each
 * answer to the request that is still current. fillDropdown copies the entries and the choice into
 * the combo, and render derives texts and enabled states from the flags, so the members have to be
 * changed before these two are called.
 */
#include "ui/components/organization_picker.h"

#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/servers.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace ondrel {

RegistrationOrganizationPicker::RegistrationOrganizationPicker(QString address, bool zh, ApiSettings settings,
                                                               QWidget *parent)
    : QWidget(parent), serviceAddress(std::move(address)), zhFlag(zh), apiSettings(std::move(settings)),
      debounce(new QTimer(this))
{
    debounce->setSingleShot(true);
    debounce->setInterval(debounceMs);
    connect(debounce, &QTimer::timeout, this,
            [this] { startDetached(load(), QStringLiteral("loading the organizations open for registration")); });

    caption = new QLabel(this);
    setTextLook(*caption, TextLook::label);
    combo = new QComboBox(this);
    combo->setObjectName(QStringLiteral("organization-dropdown"));
    // Long names are cut with an ellipsis instead of widening the form.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(12);
    caption->setBuddy(combo);
    failure = new QLabel(this);
    failure->setObjectName(QStringLiteral("organization-failure"));
    failure->setWordWrap(true);
    setTextLook(*failure, TextLook::error);
    failure->setStyleSheet(QStringLiteral("font-size: 12px;"));
    refresh = new QPushButton(this);
    refresh->setObjectName(QStringLiteral("organization-refresh"));
    setButtonLook(*refresh, ButtonLook::text);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(caption);
    layout->addWidget(combo);
    layout->addWidget(failure);
    layout->addWidget(refresh, 0, Qt::AlignLeft);

    // `activated` reports picks by the user only, so the clearing and index changes in
    // fillDropdown never come back as a choice.
    connect(combo, &QComboBox::activated, this, &RegistrationOrganizationPicker::onActivated);
    connect(refresh, &QPushButton::clicked, this, &RegistrationOrganizationPicker::onRefresh);

    // Has to come last, since fillDropdown and render use all the widgets created above.
    scheduleLoad();
}

RegistrationOrganizationPicker::~RegistrationOrganizationPicker()
{
    // A load still running finds a newer generation, or no picker, and drops its answer.
    debounce->stop();
    ++generation;
}

// The comparison is on the text as given, before normalizeServer, so another spelling of the same
// address loads again. Unlike onRefresh, this drops the choice without emitting chosen.
void RegistrationOrganizationPicker::setAddress(const QString &address)
{
    if (address == serviceAddress) return;
    serviceAddress = address;
    selectedId.reset();
    entries.clear();
    scheduleLoad();
}

void RegistrationOrganizationPicker::setZh(bool zh)
{
    if (zh == zhFlag) return;
    zhFlag = zh;
    render();
}

void RegistrationOrganizationPicker::setPickerEnabled(bool enabled)
{
    if (enabled == ownerEnabled) return;
    ownerEnabled = enabled;
    render();
}

bool RegistrationOrganizationPicker::loadScheduled() const
{
    return debounce->isActive();
}

// The generation rises here and not when the timer fires, so an answer arriving during the wait is
// already outdated. `loading` is set at once too, which keeps the controls off through the wait.
// Address changes at 0, 100 and 200 ms lead to one request, at 500 ms.
void RegistrationOrganizationPicker::scheduleLoad()
{
    debounce->stop();
    ++generation;
    loading = true;
    failed = false;
    fillDropdown();
    render();
    debounce->start();
}

QCoro::Task<> RegistrationOrganizationPicker::load()
{
    // The picker can be destroyed while the request is awaited, so its life is tracked from before
    // the suspension.
    const QPointer<RegistrationOrganizationPicker> self(this);
    const int started = generation;
    std::optional<std::vector<OrganizationEntry>> answer;
    try {
        QCoro::Task<std::vector<OrganizationEntry>> fetching =
            OndrelApi::registrationOrganizations(normalizeServer(serviceAddress), apiSettings);
        answer = co_await std::move(fetching);
    } catch (...) {
        // Any failure reads as "not loaded"; the text below says what to do.
    }
    // `self` is tested first because `generation` can't be read from a deleted picker. A load
    // started at generation 1 finds 2 after an address change and leaves without touching
    // `loading`, which by then belongs to the newer load.
    if (!self || generation != started) co_return;
    // A failure leaves `entries` as they were; render keeps the combo disabled while `failed` is
    // set.
    if (answer)
        entries = std::move(*answer);
    else
        failed = true;
    loading = false;
    fillDropdown();
    render();
}

void RegistrationOrganizationPicker::onActivated(int index)
{
    if (index < 0 || index >= combo->count()) return;
    const qint64 id = combo->itemData(index).toLongLong();
    // Picking the current entry again emits nothing. An empty selectedId equals no id, so a first
    // pick always passes.
    if (selectedId == id) return;
    selectedId = id;
    Q_EMIT chosen(id, std::nullopt);
}

// The entries stay until the new answer replaces them, while the combo is disabled and has no
// current item.
void RegistrationOrganizationPicker::onRefresh()
{
    Q_EMIT chosen(std::nullopt, std::nullopt);
    selectedId.reset();
    scheduleLoad();
}

void RegistrationOrganizationPicker::fillDropdown()
{
    combo->clear();
    for (const OrganizationEntry &entry : entries)
        combo->addItem(entry.name, QVariant::fromValue(entry.id));
    // Index -1 means no current item, which is when the combo shows its placeholder; findData also
    // returns it for an id that is not listed.
    combo->setCurrentIndex(selectedId ? combo->findData(QVariant::fromValue(*selectedId)) : -1);
}

void RegistrationOrganizationPicker::render()
{
    caption->setText(tr2(zhFlag, "所在组织", "Organization"));
    combo->setPlaceholderText(loading ? tr2(zhFlag, "正在加载组织…", "Loading organizations…")
                                      : tr2(zhFlag, "请选择所在组织", "Select your organization"));
    combo->setAccessibleName(caption->text());
    combo->setEnabled(ownerEnabled && !loading && !failed);
    failure->setText(tr2(zhFlag, "组织列表加载失败，请重试；旧服务需要升级后才能注册。",
                         "Unable to load organizations. Retry; older servers must be upgraded before registration."));
    failure->setVisible(failed);
    refresh->setText(tr2(zhFlag, "刷新组织列表", "Refresh organizations"));
    refresh->setAccessibleName(refresh->text());
    // Depends on `loading` but not on `failed`: after a failure the dropdown is off and this
    // button is the way to try again.
    refresh->setEnabled(ownerEnabled && !loading);
}

} // namespace ondrel
