/*
 * Shows a centred card with the product title and one name, both rewritten by retext() whenever
 * the application state reports a change, so they follow the language.
 */
#include "ui/pages/holding_page.h"

#include "core/bilingual.h"
#include "core/state.h"
#include "ui/components/brand_title.h"
#include "ui/theme.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace ondrel {

// Only the two name pointers are kept, not their text, and retext() reads them again on later
// changes. They must outlive the page, as string literals do.
HoldingPage::HoldingPage(AppState &appState, const char *zh, const char *en, QWidget *parent)
    : QWidget(parent), state(appState), zhName(zh), enName(en)
{
    auto *card = new QFrame(this);
    markCard(*card);
    card->setFixedWidth(420);
    title = new BrandTitle(QString(), std::nullopt, card);
    name = new QLabel(card);
    setTextLook(*name, TextLook::heading);
    name->setAlignment(Qt::AlignCenter);

    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(24, 24, 24, 24);
    cardLayout->setSpacing(16);
    cardLayout->addWidget(title, 0, Qt::AlignHCenter);
    cardLayout->addWidget(name);

    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(card, 0, Qt::AlignHCenter);
    layout->addStretch();

    connect(&state, &AppState::changed, this, &HoldingPage::retext);
    retext();
}

QString HoldingPage::shownName() const
{
    return name->text();
}

void HoldingPage::retext()
{
    const bool zh = state.zh();
    title->setTitle(tr2(zh, "Ondrel 上传", "Ondrel Upload"));
    name->setText(tr2(zh, zhName, enName));
}

} // namespace ondrel
