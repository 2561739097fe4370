#pragma once

#include <QOpenGLWidget>

#include <atomic>
#include <memory>

struct mpv_render_context;

namespace ondrel {

class MpvPlayer;

// Draws one player's picture through libmpv's render API, scaled to fit with bars (the engine keeps the aspect). The
// render context lives while this widget's GL context does and the player is not disposed; it is always freed with the
// GL context current and before the engine ends.
class MpvVideoSurface final : public QOpenGLWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MpvVideoSurface)

public:
    explicit MpvVideoSurface(const std::shared_ptr<MpvPlayer> &player, QWidget *parent = nullptr);
    ~MpvVideoSurface() override;

    // The player is ending (or another surface takes over): free the render context now and draw black from now on.
    void releaseRenderContext();

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    static void renderUpdate(void *surface);
    void onRenderUpdate();
    void freeRenderContext();

    std::weak_ptr<MpvPlayer> player;
    mpv_render_context *renderer = nullptr;
    bool released = false;
    std::atomic_bool updatePosted{false};
};

} // namespace ondrel
