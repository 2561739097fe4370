/*
 * Checks once that libmpv can be used, then makes players and the widgets that draw them;
 * createPlayer runs the check itself, while createSurface relies on a player that already exists.
 */
#include "ui/player/mpv_player_backend.h"

#include "ui/player/mpv_player.h"
#include "ui/player/mpv_video_surface.h"

#include <mpv/client.h>

#include <clocale>

namespace ondrel {

namespace {

class MpvPlayerBackend final : public PlayerBackend
{
public:
    void initialise() override
    {
        if (ready) return;
        // libmpv refuses to start under any other number format; Qt sets the user's locale at start-up.
        std::setlocale(LC_NUMERIC, "C");
        // The major number sits above the low 16 bits: 2.1 and 2.3 both shift down to 2 and match,
        // 1.109 gives 1 and throws.
        if ((mpv_client_api_version() >> 16) != (MPV_CLIENT_API_VERSION >> 16)) {
            throw PlayerError(QStringLiteral("The installed video engine does not match this program"));
        }
        mpv_handle *probe = mpv_create();
        if (!probe) throw PlayerError(QStringLiteral("The video engine could not be created"));
        mpv_terminate_destroy(probe);
        // Set last, so a check that threw runs again on the next call.
        ready = true;
    }

    std::shared_ptr<VideoPlayer> createPlayer(const PlayerOptions &options) override
    {
        initialise();
        return std::make_shared<MpvPlayer>(options);
    }

    QWidget *createSurface(const std::shared_ptr<VideoPlayer> &player) override
    {
        // A null player also casts to null and throws below.
        const auto mpv = std::dynamic_pointer_cast<MpvPlayer>(player);
        if (!mpv) throw PlayerError(QStringLiteral("A video surface needs a player of the same engine"));
        auto surface = std::make_unique<MpvVideoSurface>(mpv);
        mpv->attachSurface(surface.get());
        // The widget has no parent yet, so the caller must take ownership.
        return surface.release();
    }

private:
    bool ready = false;
};

} // namespace

std::unique_ptr<PlayerBackend> makeMpvPlayerBackend()
{
    return std::make_unique<MpvPlayerBackend>();
}

} // namespace ondrel
