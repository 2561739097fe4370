#include "ui/player/mpv_video_surface.h"

#include "ui/player/mpv_player.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QtGui/qguiapplication_platform.h>

#include <mpv/render_gl.h>

#include <utility>
#include <vector>

namespace ondrel {

namespace {

void *procAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void *>(context->getProcAddress(name)) : nullptr;
}

} // namespace

MpvVideoSurface::MpvVideoSurface(const std::shared_ptr<MpvPlayer> &boundPlayer, QWidget *parent)
    : QOpenGLWidget(parent), player(boundPlayer)
{
}

MpvVideoSurface::~MpvVideoSurface()
{
    // QOpenGLWidget's own destructor is too late: this class's part is gone by then, and the context it destroys
    // must not call back into it.
    freeRenderContext();
    if (QOpenGLContext *gl = context()) disconnect(gl, &QOpenGLContext::aboutToBeDestroyed, this, nullptr);
}

void MpvVideoSurface::releaseRenderContext()
{
    released = true;
    freeRenderContext();
    update();
}

void MpvVideoSurface::initializeGL()
{
    // Called again with a new GL context when the widget moves to another window; the old context takes the render
    // context with it.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &MpvVideoSurface::freeRenderContext,
            Qt::DirectConnection);
    if (released || renderer) return;
    const auto owner = player.lock();
    if (!owner || !owner->engine()) return;

    mpv_opengl_init_params glInit{&procAddress, nullptr};
    std::vector<mpv_render_param> params{
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glInit},
    };
#if QT_CONFIG(xcb)
    // Hardware decoders hand their frames over through the X display.
    if (const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->display()) {
        params.push_back({MPV_RENDER_PARAM_X11_DISPLAY, x11->display()});
    }
#endif
    params.push_back({MPV_RENDER_PARAM_INVALID, nullptr});
    // A failure leaves the widget black; the engine then reports that it has no video output.
    if (mpv_render_context_create(&renderer, owner->engine(), params.data()) < 0) {
        renderer = nullptr;
        return;
    }
    mpv_render_context_set_update_callback(renderer, &MpvVideoSurface::renderUpdate, this);
}

void MpvVideoSurface::paintGL()
{
    if (!renderer) {
        QOpenGLFunctions *gl = context()->functions();
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    mpv_opengl_fbo target{static_cast<int>(defaultFramebufferObject()), qRound(width() * ratio),
                          qRound(height() * ratio), 0};
    // The widget's framebuffer has its origin at the bottom.
    int flip = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &target}, {MPV_RENDER_PARAM_FLIP_Y, &flip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(renderer, params);
}

void MpvVideoSurface::renderUpdate(void *surface)
{
    // Called on an engine thread, which must not render: ask the UI thread, once until it has looked.
    auto *self = static_cast<MpvVideoSurface *>(surface);
    if (self->updatePosted.exchange(true)) return;
    QMetaObject::invokeMethod(
        self, [self] { self->onRenderUpdate(); }, Qt::QueuedConnection);
}

void MpvVideoSurface::onRenderUpdate()
{
    updatePosted = false;
    if (!renderer) return;
    const QWidget *top = window();
    if (isVisible() && top && !top->isMinimized()) {
        update();
        return;
    }
    // Nothing paints a hidden widget, and the engine waits for every frame it is not asked for until that times out:
    // take them unseen.
    makeCurrent();
    int skip = 1;
    mpv_opengl_fbo target{static_cast<int>(defaultFramebufferObject()), 1, 1, 0};
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(renderer, params);
    doneCurrent();
}

void MpvVideoSurface::freeRenderContext()
{
    if (!renderer) return;
    // No more calls from the engine's threads into this widget, then the context itself.
    mpv_render_context_set_update_callback(renderer, nullptr, nullptr);
    makeCurrent();
    mpv_render_context_free(std::exchange(renderer, nullptr));
    doneCurrent();
}

} // namespace ondrel
