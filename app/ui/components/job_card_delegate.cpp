/*
 * Draws every job as a card and turns mouse events on a row into requests to open or remove that
 * job. CardGeometry stacks the rows of a card for both sizeHint and paint, while cardRect and
 * removeButtonRect also serve the hit tests, so what is drawn and what is clicked agree.
 * editorEvent remembers a press in pressedRow and pressedRemove and decides on the release. The
 * hover fields are set from outside through setHover and only read when painting. Jobs are looked
 * up by row on each call and are not kept.
 */
#include "ui/components/job_card_delegate.h"

#include "core/state.h"
#include "ui/components/job_list_model.h"
#include "ui/components/job_texts.h"
#include "ui/components/progress_strip.h"
#include "ui/components/status_chip.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>

namespace ondrel {
namespace {

constexpr qreal cornerRadius = 8;
// Length of one pass of the sweep in milliseconds; paint takes the clock modulo this.
constexpr int sweepMs = 1400;

QFont sized(const QFont &base, int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Han glyphs of the fallback face stand taller than the Latin face's metrics; leave them room.
int lineHeight(const QFont &font)
{
    return QFontMetrics(font).height() + 4;
}

// The fonts of a card, derived from the font in the style option. sizeHint and paint both build
// them this way, so the measured height fits the drawn text.
struct CardFonts
{
    QFont title;
    QFont chip;
    QFont session;
    QFont collector;
    QFont caption;

    explicit CardFonts(const QFont &base)
        : title(sized(base, 15, QFont::Bold)), chip(StatusChip::chipFont(base)), session(sized(base, 12)),
          collector(sized(base, 13)), caption(sized(base, 12))
    {
    }
};

// Every row of a card, top to bottom; paint and hit tests read the same places.
struct CardGeometry
{
    QRect card;
    QRect firstRow;
    QRect session;
    QRect collector;
    QRectF bar;
    QRect caption;

    // Walks y down the card, each row starting where the last one ended plus a gap. For a card at
    // top 0 with a first row of 24, the session line starts at 16 + 24 + 4 = 44; if that line is
    // 18 high, the collector line starts at 44 + 18 + 2 = 64.
    CardGeometry(const QRect &itemRect, const CardFonts &fonts)
    {
        card = JobCardDelegate::cardRect(itemRect);
        const int left = card.left() + JobCardDelegate::padding;
        const int width = card.width() - 2 * JobCardDelegate::padding;
        int y = card.top() + JobCardDelegate::padding;
        // The tallest of title, chip and remove button sets the row. The button counts even on a
        // card that shows none, so the height stays the same when a job becomes removable. The
        // chip is measured with a sample letter because only its height matters here.
        const int first =
            std::max({lineHeight(fonts.title), StatusChip::chipSize(QStringLiteral("X"), fonts.chip).height(),
                      JobCardDelegate::removeSize});
        firstRow = QRect(left, y, width, first);
        y += first + 4;
        session = QRect(left, y, width, lineHeight(fonts.session));
        y += session.height() + 2;
        collector = QRect(left, y, width, lineHeight(fonts.collector));
        y += collector.height() + 10;
        bar = QRectF(left, y, width, ProgressStrip::thickness);
        y += ProgressStrip::thickness + 8;
        // Room for two lines is kept whatever the caption holds, so the height of a card does not
        // depend on its job.
        caption = QRect(left, y, width, 2 * lineHeight(fonts.caption));
    }

    // Uses only the top of the card and the end of the caption, never the height of the rectangle
    // passed in. QRect::bottom() is the last row inside, hence the + 1: a caption from 100 with
    // height 36 has bottom 135, and the card is 136 + 16 = 152 high.
    int height() const { return caption.bottom() + 1 - card.top() + JobCardDelegate::padding; }
};

void drawRemoveButton(QPainter &painter, const QRect &box, bool hovered, const ColourRoles &colours)
{
    // Pen, brush and antialiasing are changed below, and paint goes on drawing with the same
    // painter, so they are put back at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (hovered) {
        QColor tint = colours.onSurfaceVariant;
        tint.setAlphaF(0.16F);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawEllipse(QRectF(box));
    }
    QPen pen(hovered ? colours.onSurface : colours.onSurfaceVariant, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QPointF centre = QRectF(box).center();
    const qreal arm = 4.5;
    painter.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
    painter.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
    painter.restore();
}

// Where the text breaks after one line of `width` (by words, or anywhere in text without spaces).
QStringList firstLineAndRest(QString text, const QFont &font, int width)
{
    // An error may hold line breaks of its own; as spaces they let the text fill the width before
    // it wraps.
    text.replace(u'\n', u' ');
    QTextLayout layout(text, font);
    QTextOption wrapping;
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrapping);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return {text};
    }
    line.setLineWidth(width);
    // If "upload failed: disk full" breaks after the colon, the line takes 15 characters including
    // the space, and trimming gives "upload failed:" and "disk full". Text that fits on one line
    // leaves an empty second entry. The rest is not wrapped again; paint elides it.
    const int end = line.textStart() + line.textLength();
    layout.endLayout();
    return {text.left(end).trimmed(), text.mid(end).trimmed()};
}

} // namespace

JobCardDelegate::JobCardDelegate(AppState &appState, const JobListModel &model, QObject *parent)
    : QStyledItemDelegate(parent), state(appState), jobs(model)
{
    // paint reads elapsed(), which has no meaning before the timer is started.
    clock.start();
}

// The margins lie on both sides but the gap only below, which separates neighbouring cards. An
// item of 400 by 200 holds a card of 368 by 192.
QRect JobCardDelegate::cardRect(const QRect &itemRect)
{
    return itemRect.adjusted(sideMargin, 0, -sideMargin, -gapBelow);
}

QRect JobCardDelegate::removeButtonRect(const QRect &itemRect)
{
    const QRect card = cardRect(itemRect);
    // QRect::right() is the last column inside, hence the + 1. In an item 400 wide starting at 0,
    // the card ends at 384 and the button starts at 384 - 16 - 24 = 344.
    return {card.right() + 1 - padding - removeSize, card.top() + padding, removeSize, removeSize};
}

// Only stores the position and asks for no repaint, so the caller must have the old and the new
// row redrawn. Without a row the button flag is forced off.
void JobCardDelegate::setHover(int row, bool overRemove)
{
    hoverRow = row;
    hoverRemove = row >= 0 && overRemove;
}

// The index is ignored, so all rows drawn in one font are equally high. The 400 by 400 rectangle
// is arbitrary, since the height follows from the fonts alone.
QSize JobCardDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    const CardFonts fonts(option.font);
    const CardGeometry geometry(QRect(0, 0, 400, 400), fonts);
    return {360, geometry.height() + gapBelow};
}

void JobCardDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const UploadJob *job = jobs.jobAt(index.row());
    if (job == nullptr) return;
    const QWidget *view = option.widget;
    const bool dark = view != nullptr && isDarkTheme(*view);
    // Used when the option carries no widget to take colours from. It is static because the
    // reference below must outlive this statement, and it matches dark, which is false in that
    // case.
    static const ColourRoles unstyled = ondrelTheme(false).colours;
    const ColourRoles &colours = view != nullptr ? colourRolesOf(*view) : unstyled;
    const JobCard card = jobCard(state.t(), *job);
    const CardFonts fonts(option.font);
    const CardGeometry at(option.rect, fonts);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // The current item shows the focus border only while the view itself holds the keyboard focus.
    const bool focused = (option.state & QStyle::State_HasFocus) && view != nullptr && view->hasFocus();
    const bool hovered = index.row() == hoverRow;
    QColor border = colours.outline;
    if (focused)
        border = colours.primary;
    else if (hovered)
        border = colours.onSurfaceVariant;
    painter->setPen(QPen(border, focused ? 1.5 : 1));
    painter->setBrush(colours.surface);
    // The half pixel inset puts a 1 pixel line on whole pixels instead of smearing it over two.
    painter->drawRoundedRect(QRectF(at.card).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter->setRenderHint(QPainter::Antialiasing, false);

    // First row: title, then the chip and the remove button at the right.
    int right = at.firstRow.right() + 1;
    if (card.removable) {
        const QRect remove = removeButtonRect(option.rect);
        drawRemoveButton(*painter, remove, hovered && hoverRemove, colours);
        right = remove.left() - 6;
    }
    const QSize chip = StatusChip::chipSize(card.stage, fonts.chip);
    const QRect chipBox(right - chip.width(), at.firstRow.top() + (at.firstRow.height() - chip.height()) / 2,
                        chip.width(), chip.height());
    StatusChip::paintChip(*painter, chipBox, card.status, card.stage, dark, fonts.chip);
    // A wide chip on a narrow card could make this width negative, so it stops at 0 and the title
    // gives way first.
    const QRect title(at.firstRow.left(), at.firstRow.top(), std::max(0, chipBox.left() - 12 - at.firstRow.left()),
                      at.firstRow.height());
    painter->setFont(fonts.title);
    painter->setPen(colours.onSurface);
    painter->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(fonts.title).elidedText(card.title, Qt::ElideRight, title.width()));

    painter->setFont(fonts.session);
    painter->setPen(colours.onSurfaceVariant);
    painter->drawText(at.session, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(fonts.session).elidedText(card.sessionId, Qt::ElideRight, at.session.width()));

    painter->setFont(fonts.collector);
    painter->setPen(colours.onSurface);
    painter->drawText(at.collector, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(fonts.collector).elidedText(card.collector, Qt::ElideRight, at.collector.width()));

    // Runs from 0 up to but not including 1: 2100 ms leaves 700 of 1400, so 0.5. All cards share
    // the clock and sweep in step. Nothing here schedules a repaint, so the sweep moves only as
    // often as the view is redrawn.
    const qreal phase = static_cast<qreal>(clock.elapsed() % sweepMs) / sweepMs;
    ProgressStrip::paintStrip(*painter, at.bar, card.bar, phase, colours.outline, colours.primary);

    // Two lines at most: the speed line of a caption, or an error cut short (the detail screen has all of it).
    painter->setFont(fonts.caption);
    painter->setPen(card.captionIsError ? warningColour(dark) : colours.onSurfaceVariant);
    const QFontMetrics captionMetrics(fonts.caption);
    const int line = lineHeight(fonts.caption);
    // An error is broken to fit the width, while a progress caption already carries its own line
    // break.
    const QStringList lines = card.captionIsError ? firstLineAndRest(card.caption, fonts.caption, at.caption.width())
                                                  : card.caption.split(u'\n');
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), 2); ++i) {
        const QRect box(at.caption.left(), at.caption.top() + static_cast<int>(i) * line, at.caption.width(), line);
        painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                          captionMetrics.elidedText(lines[i], Qt::ElideRight, box.width()));
    }
    painter->restore();
}

// Where a job cannot be removed no button is drawn, so the same spot counts as plain card.
bool JobCardDelegate::overRemoveButton(const QPoint &point, const QStyleOptionViewItem &option,
                                       const QModelIndex &index) const
{
    const UploadJob *job = jobs.jobAt(index.row());
    return job != nullptr && canRemove(job->status) && removeButtonRect(option.rect).contains(point);
}

bool JobCardDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                  const QModelIndex &index)
{
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
        event->type() != QEvent::MouseButtonDblClick)
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const QPoint point = mouse->position().toPoint();
    const bool onRemove = overRemoveButton(point, option, index);
    // A double click arrives in place of the second press and is recorded like one; otherwise the
    // release after it would match no press.
    if (event->type() != QEvent::MouseButtonRelease) {
        pressedRow = index.row();
        pressedRemove = onRemove;
        return onRemove;
    }
    // The view tells every release as a click, whatever a delegate did with it; so the card opens from here, and
    // only when press and release both fell on it and not on its button.
    const bool sameRow = pressedRow == index.row();
    const bool wasRemove = sameRow && pressedRemove;
    // The press is forgotten before any signal goes out, so it can never be paired with a later
    // release.
    pressedRow = -1;
    pressedRemove = false;
    const UploadJob *job = jobs.jobAt(index.row());
    if (job == nullptr || !sameRow) return wasRemove;
    // A press on the button belongs to the button: sliding off before the release asks for
    // nothing, but the event still counts as handled.
    if (wasRemove) {
        if (onRemove) Q_EMIT removeRequested(job->id);
        return true;
    }
    // A press on the card released over the button, or in the gap below the card, opens nothing.
    if (!onRemove && cardRect(option.rect).contains(point)) Q_EMIT openRequested(job->id);
    return false;
}

bool JobCardDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const UploadJob *job = jobs.jobAt(index.row());
    if (job == nullptr) return false;
    QString tip;
    // The button's tip wins over the error, which may be shown anywhere else on the row.
    if (overRemoveButton(event->pos(), option, index))
        tip = state.t().pick("移除", "Remove");
    else if (job->error)
        tip = *job->error;
    // Hides a tip still standing from another row or from the button.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

} // namespace ondrel
