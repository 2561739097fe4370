#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>

namespace ondrel {

// The product title followed, on the same baseline, by the client version in a smaller, quieter font.
class BrandTitle final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrandTitle)

public:
    // Without a style the title is bold at 16 px.
    explicit BrandTitle(const QString &title, std::optional<QFont> style = std::nullopt, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const { return titleText; }

    QFont titleFont() const;
    QFont versionFont() const;
    // The title as drawn at the current width: elided when there is not room for all of it.
    QString shownTitle() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    static constexpr int gap = 8;

    QString titleText;
    std::optional<QFont> style;
};

} // namespace ondrel
